// SPDX-License-Identifier: MIT
// A client of the TLS echo server: connects, runs the TLS handshake with the
// server's identity pinned, sends each message given on the command line,
// prints each reply on a line of its own, and ends the session with "exit".
//
//   tls_echo_client <host> <port> <server fingerprint> <message>...
//
// The fingerprint is the "SHA256:..." that tls_echo_server prints; a server
// that proves another identity is refused before a message goes out. Its TLS
// key pair lives in the working directory (tls_echo_client.public.key and
// tls_echo_client.private.key) and is created there on the first run.
// Exit status 0 after the server's "OK", 1 after any failure, 2 on misuse.
#include <securesocket/TCPSocket.h>
#include <securesocket/TlsRoles.h>

#include <cstdlib>
#include <iostream>
#include <new>
#include <string>

namespace {

void printLine(const std::string& text) { std::cout << text + "\n" << std::flush; }

// Under TLS every reply comes from the holder of the pinned key, unaltered:
// no echo check is needed to know the server.
int converse(TCPSocket& connection, int count, char** messages) {
    std::string reply;
    for (int i = 0; i < count; ++i) {
        connection.send(messages[i]);
        connection.receive(reply);
        printLine(reply);
    }
    connection.send("exit");
    connection.receive(reply);
    return reply == "OK" ? EXIT_SUCCESS : EXIT_FAILURE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::cerr << "usage: tls_echo_client <host> <port> <server fingerprint> <message>...\n";
        return 2;
    }
    const std::string pinned = argv[3];
    TCPSocket connection;
    int status = EXIT_FAILURE;
    try {
        const TlsIdentity identity =
            TlsIdentity::fromKeyFiles("tls_echo_client.public.key", "tls_echo_client.private.key");
        connection.create();
        connection.connect(argv[1], std::atoi(argv[2]));
        handshakeTlsAsClient(connection, identity,
                             [&](const std::string& server) { return server == pinned; });
        status = converse(connection, argc - 4, argv + 4);
    } catch (const SocketException& error) {
        printLine("tls_echo_client: " + error.getMessage());
    } catch (const std::bad_alloc&) {  // the only other failure the library lets out
        printLine("tls_echo_client: out of memory");
    }
    // The destructor leaves the descriptor open: close it first.
    if (connection.getSocket() > 0) connection.close();
    return status;
}
