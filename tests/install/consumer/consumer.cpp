// SPDX-License-Identifier: MIT
// Links the installed library and uses it without the network: a fresh
// socket holds no descriptor, closing it fails with the library's message,
// and the wire formats are there for bytes in memory.
#include <securesocket/TCPSocket.h>
#include <securesocket/WireFormat.h>

#include <iostream>
#include <string>

int main() {
    if (securesocket::wire::plainFrame("ab") != std::string("2\0ab", 4)) return 1;
    TCPSocket socket;
    if (socket.getSocket() != -1) return 1;
    try {
        socket.close();
    } catch (const SocketException& error) {
        std::cout << error.getMessage() + "\n";
        return error.getMessage() == "TCP: Could not close socket." ? 0 : 1;
    }
    return 1;
}
