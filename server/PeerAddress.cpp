// SPDX-License-Identifier: MIT
#include "PeerAddress.h"

#include <netinet/in.h>

#include <cstring>

#include "Connection.h"
#include "TCPSocket.h"

namespace {

// The bytes of an IPv6 network prefix that name one source.
constexpr std::size_t kSourcePrefixBytes = 8;

}  // namespace

SourceKey::SourceKey(const securesocket::SocketAddress& peer) {
    if (peer.family() == AF_INET) {
        family = Family::ipv4;
        // Kept in network byte order: the key is only compared and hashed, so the order does not
        // matter as long as both IPv4 branches use the same.
        bits = reinterpret_cast<const sockaddr_in*>(peer.get())->sin_addr.s_addr;
        return;
    }
    // Any other family keeps the default key, so all such peers count as one source.
    if (peer.family() != AF_INET6) return;
    const in6_addr& address = reinterpret_cast<const sockaddr_in6*>(peer.get())->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&address)) {
        family = Family::ipv4;
        std::uint32_t mapped = 0;
        // The IPv4 address is the last 4 of the 16 bytes. Going through a 32-bit value gives the
        // same bits as the plain IPv4 branch on either byte order.
        std::memcpy(&mapped, address.s6_addr + 12, sizeof mapped);
        bits = mapped;
        return;
    }
    family = Family::ipv6;
    std::memcpy(&bits, address.s6_addr, kSourcePrefixBytes);
}

std::size_t SourceKey::hash() const {
    return std::hash<std::uint64_t>{}(bits) ^ static_cast<std::size_t>(family);
}

SourceKey sourceAddressOf(const TCPSocket& connection) {
    return SourceKey(securesocket::Connection::peerAddressOf(connection.getSocket()));
}
