// SPDX-License-Identifier: MIT
#include "PeerAddress.h"

#include <netinet/in.h>

#include "Connection.h"
#include "TCPSocket.h"

SourceKey sourceAddressOf(const TCPSocket& connection) {
    const securesocket::SocketAddress peer = securesocket::Connection::peerAddressOf(connection.getSocket());
    if (peer.family() != AF_INET) return 0;
    return reinterpret_cast<const sockaddr_in*>(peer.get())->sin_addr.s_addr;
}
