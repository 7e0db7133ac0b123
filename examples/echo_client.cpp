// SPDX-License-Identifier: MIT
// A client of the encrypted echo server: connects, runs the key exchange,
// sends each message given on the command line, prints each reply on a line
// of its own, and ends the session with "exit". A reply that is not the echo
// of its request ends it at once: whoever sent it is not the server.
//
//   echo_client <host> <port> <message>...
//
// Its key pair lives in the working directory (echo_client.public.key and
// echo_client.private.key) and is created there on the first run.
// Exit status 0 after the server's "OK", 1 after any failure, 2 on misuse.
#include <securesocket/KeyExchangeRoles.h>
#include <securesocket/TCPSocket.h>

#include <cstdlib>
#include <iostream>
#include <new>
#include <string>

namespace {

void printLine(const std::string& text) { std::cout << text + "\n" << std::flush; }

// The server's public key travels in clear, so showing it proves nothing;
// an impostor without the server's private key cannot read the session key
// this end sent, and so cannot answer with a request it did not guess. "OK"
// proves nothing of the kind, and no reply unmasks a relay in the path that
// passes the server's own answers along.
int converse(TCPSocket& connection, int count, char** messages) {
    std::string reply;
    for (int i = 0; i < count; ++i) {
        connection.send(messages[i]);
        connection.receive(reply);
        if (reply != std::string("You said: ") + messages[i]) {
            std::cerr << "echo_client: the reply is no echo of the request: not the server\n";
            return EXIT_FAILURE;
        }
        printLine(reply);
    }
    connection.send("exit");
    connection.receive(reply);
    return reply == "OK" ? EXIT_SUCCESS : EXIT_FAILURE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: echo_client <host> <port> <message>...\n";
        return 2;
    }
    TCPSocket connection;
    int status = EXIT_FAILURE;
    try {
        connection.initKeys("echo_client.public.key", "echo_client.private.key");
        connection.create();
        connection.connect(argv[1], std::atoi(argv[2]));
        // The client's half of the key exchange, in the order the server
        // expects: its public key, ours, its session key, ours.
        std::string failure;
        if (exchangeKeysAsClient(connection, {}, &failure)) {
            status = converse(connection, argc - 3, argv + 3);
        } else {
            printLine("echo_client: the key exchange failed at " + failure);
        }
    } catch (const SocketException& error) {
        printLine(error.getMessage());
    } catch (const std::bad_alloc&) {  // the only other failure the library lets out
        printLine("echo_client: out of memory");
    }
    // The destructor leaves the descriptor open: close it first.
    if (connection.getSocket() > 0) connection.close();
    return status;
}
