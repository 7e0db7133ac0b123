// SPDX-License-Identifier: MIT
// The peer's IPv4 address of a connection, as in sockaddr_in: what the
// bounds and the session slots count per source.
#pragma once

#include <cstdint>

class TCPSocket;

// 0 when the connection has no peer any more.
std::uint32_t sourceAddressOf(const TCPSocket& connection);
