// SPDX-License-Identifier: MIT
// What the bounds and the session slots count per source: the peer's
// address of a connection, as one key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "SocketAddress.h"

class TCPSocket;

// One source of connections: an IPv4 address, or an IPv6 network by its
// /64 prefix, since one host is handed a whole /64 and picks any address in
// it. An IPv4-mapped IPv6 address (an IPv4 client of a dual-stack listener)
// is the IPv4 address it maps.
class SourceKey {
public:
    // No peer: the connection has none any more, or is no IP connection.
    SourceKey() = default;
    explicit SourceKey(const securesocket::SocketAddress& peer);

    bool operator==(const SourceKey& other) const { return family == other.family && bits == other.bits; }
    bool operator!=(const SourceKey& other) const { return !(*this == other); }
    std::size_t hash() const;

private:
    enum class Family : std::uint8_t { none, ipv4, ipv6 };
    Family family = Family::none;
    // The IPv4 address, or the first eight bytes of the IPv6 one, as they
    // stand in the socket address.
    std::uint64_t bits = 0;
};

namespace std {
template <>
struct hash<SourceKey> {
    std::size_t operator()(const SourceKey& key) const { return key.hash(); }
};
}  // namespace std

// No peer (the default key) when the connection has none any more.
SourceKey sourceAddressOf(const TCPSocket& connection);
