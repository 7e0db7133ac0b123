// SPDX-License-Identifier: MIT
// A one-connection echo server: listens on 127.0.0.1, serves the first
// client that completes the key exchange, answers each message as the server
// does, with "You said: " and the message ("exit" with "OK", which ends the
// session), and then stops.
//
//   echo_server [<port>]
//
// Without a port, or with 0, the system picks one. Once listening it prints
//   echo_server: listening on 127.0.0.1 port <port>
// Its key pair lives in the working directory (echo_server.public.key and
// echo_server.private.key) and is created there on the first run.
// Exit status 0 after a session that ended with "exit", 1 otherwise.
#include <netinet/in.h>
#include <securesocket/KeyExchangeRoles.h>
#include <securesocket/TCPSocket.h>
#include <sys/socket.h>

#include <cstdlib>
#include <iostream>
#include <new>
#include <string>

namespace {

void printLine(const std::string& text) { std::cout << text + "\n" << std::flush; }

int boundPort(int descriptor) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    return ntohs(address.sin_port);
}

// Closes a socket that is still open; the destructor would leave it open.
struct CloseOnExit {
    TCPSocket& socket;
    ~CloseOnExit() {
        if (socket.getSocket() > 0) socket.close();
    }
};

void listenOnLoopback(TCPSocket& listener, int port) {
    listener.initKeys("echo_server.public.key", "echo_server.private.key");
    listener.create();
    int on = 1;
    ::setsockopt(listener.getSocket(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    listener.bind("127.0.0.1", port);
    listener.listen(1);
}

// The server's half of the key exchange. The connection gets the listener's
// key pair; the exchange draws it a session key of its own.
bool exchangeKeys(TCPSocket& listener, TCPSocket& connection) {
    adoptListenerKeys(connection, listener);
    return exchangeKeysAsServer(connection);
}

// Echoes, as the server does, until "exit"; a client that goes away ends it with an exception.
void echo(TCPSocket& connection) {
    std::string message;
    for (;;) {
        connection.receive(message);
        if (message == "exit") {
            connection.send("OK");
            return;
        }
        // The echo shows the client that this end read its session key, for
        // any request an impostor could not have guessed.
        connection.send("You said: " + message);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int port = argc > 1 ? std::atoi(argv[1]) : 0;
    TCPSocket listener;
    CloseOnExit closeListener{listener};
    try {
        listenOnLoopback(listener, port);
        printLine("echo_server: listening on 127.0.0.1 port " +
                  std::to_string(boundPort(listener.getSocket())));
        // A client whose key exchange fails is dropped; the next one is served.
        for (;;) {
            TCPSocket connection;
            listener.accept(&connection);
            CloseOnExit closeConnection{connection};
            // The exchange catches everything; a client whose exchange
            // fails is dropped.
            if (!exchangeKeys(listener, connection)) continue;
            echo(connection);
            return EXIT_SUCCESS;
        }
    } catch (const SocketException& error) {
        printLine(error.getMessage());
    } catch (const std::bad_alloc&) {  // the only other failure the library lets out
        printLine("echo_server: out of memory");
    }
    return EXIT_FAILURE;
}
