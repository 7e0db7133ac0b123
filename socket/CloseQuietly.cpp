// SPDX-License-Identifier: MIT
#include "CloseQuietly.h"

#include "TCPSocket.h"

void closeQuietly(TCPSocket& socket) {
    if (socket.getSocket() <= 0) return;
    try {
        socket.close();
    } catch (const SocketException&) {
        // Not open after all: nothing left to release.
    }
}
