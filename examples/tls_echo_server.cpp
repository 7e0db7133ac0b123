// SPDX-License-Identifier: MIT
// The one-connection echo server over TLS 1.3: listens on 127.0.0.1, serves
// the first client whose handshake completes and whose identity is on the
// allow-list, answers each message with "You said: " and the message ("exit"
// with "OK", which ends the session), and then stops.
//
//   tls_echo_server <port> [<client fingerprint>...]
//
// With port 0 the system picks one. Without fingerprints every client that
// proves its identity is served. Once listening it prints
//   tls_echo_server: identity SHA256:...
//   tls_echo_server: listening on 127.0.0.1 port <port>
// the first being what clients pin. Its TLS key pair lives in the working
// directory (tls_echo_server.public.key, tls_echo_server.private.key) and is
// created there on the first run. Exit status 0 after a session that ended
// with "exit", 1 otherwise.
#include <netinet/in.h>
#include <securesocket/TCPSocket.h>
#include <securesocket/TlsRoles.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <new>
#include <string>
#include <vector>

namespace {

void printLine(const std::string& text) { std::cout << text + "\n" << std::flush; }

int boundPort(int descriptor) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    return ntohs(address.sin_port);
}

// Closes a socket that is still open (over TLS, with its close_notify); the
// destructor would leave it open.
struct CloseOnExit {
    TCPSocket& socket;
    ~CloseOnExit() {
        if (socket.getSocket() > 0) socket.close();
    }
};

// The handshake has proved that the client holds the key of the identity it
// shows; the allow-list says whether that identity is welcome.
TlsIdentityCheck allowList(std::vector<std::string> allowed) {
    return [allowed = std::move(allowed)](const std::string& client) {
        if (allowed.empty()) return true;
        const bool listed = std::find(allowed.begin(), allowed.end(), client) != allowed.end();
        if (!listed) printLine("tls_echo_server: refused client " + client);
        return listed;
    };
}

void echo(TCPSocket& connection) {
    std::string message;
    for (;;) {
        connection.receive(message);
        if (message == "exit") {
            connection.send("OK");
            return;
        }
        connection.send("You said: " + message);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: tls_echo_server <port> [<client fingerprint>...]\n";
        return 2;
    }
    const TlsIdentityCheck check = allowList(std::vector<std::string>(argv + 2, argv + argc));
    TCPSocket listener;
    CloseOnExit closeListener{listener};
    try {
        const TlsIdentity identity =
            TlsIdentity::fromKeyFiles("tls_echo_server.public.key", "tls_echo_server.private.key");
        printLine("tls_echo_server: identity " + identity.fingerprint());
        listener.create();
        int on = 1;
        ::setsockopt(listener.getSocket(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        listener.bind("127.0.0.1", std::atoi(argv[1]));
        listener.listen(1);
        printLine("tls_echo_server: listening on 127.0.0.1 port " +
                  std::to_string(boundPort(listener.getSocket())));
        for (;;) {
            TCPSocket connection;
            listener.accept(&connection);
            CloseOnExit closeConnection{connection};
            try {
                const std::string client = handshakeTlsAsServer(connection, identity, check);
                printLine("tls_echo_server: serving " + client);
            } catch (const SocketException& error) {
                // A client whose handshake fails is dropped; the next one is served.
                printLine("tls_echo_server: " + error.getMessage());
                continue;
            }
            echo(connection);
            return EXIT_SUCCESS;
        }
    } catch (const SocketException& error) {
        printLine(error.getMessage());
    } catch (const std::bad_alloc&) {  // the only other failure the library lets out
        printLine("tls_echo_server: out of memory");
    }
    return EXIT_FAILURE;
}
