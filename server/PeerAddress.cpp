// SPDX-License-Identifier: MIT
#include "PeerAddress.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "TCPSocket.h"

std::uint32_t sourceAddressOf(const TCPSocket& connection) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(connection.getSocket(), reinterpret_cast<sockaddr*>(&peer), &length) != 0) return 0;
    return peer.sin_addr.s_addr;
}
