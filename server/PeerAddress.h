// SPDX-License-Identifier: MIT
// What the bounds and the session slots count per source: the peer's
// address of a connection, as one key.
#pragma once

#include <cstdint>

class TCPSocket;

// The peer's IPv4 address, as in sockaddr_in.
using SourceKey = std::uint32_t;

// 0 when the connection has no peer any more.
SourceKey sourceAddressOf(const TCPSocket& connection);
