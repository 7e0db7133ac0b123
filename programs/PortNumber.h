// SPDX-License-Identifier: MIT
// The one reading of a port for both programs: on the command line, in the
// settings, in the pin file and at the client's prompt.
#pragma once

#include <optional>
#include <string>

#include "TCPSocket.h"

// Whether number names a port a connection can reach: 1 to 65535. A larger
// one, taken modulo 65536, would reach another port.
constexpr bool isConnectablePort(long long number) { return number >= 1 && number <= TCPSocket::kMaxPort; }

// The port that text spells in decimal digits alone, leading zeros taken;
// none when it spells anything else or a number outside 1 to 65535.
inline std::optional<int> portFromDigits(const std::string& text) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const int port = std::stoi(text);
    if (!isConnectablePort(port)) return std::nullopt;
    return port;
}
