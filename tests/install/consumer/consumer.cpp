// SPDX-License-Identifier: MIT
// Links the installed library and uses it without the network: a fresh
// socket holds no descriptor, and closing it fails with the library's message.
#include <securesocket/TCPSocket.h>

#include <iostream>

int main() {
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
