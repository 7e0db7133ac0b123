// SPDX-License-Identifier: MIT
// The server's half of the exchange driven on a blocking connection under
// the session key the connection already holds, for the project's tests of
// fixed, documented bytes. exchangeKeysAsServer draws a fresh key first and
// then drives the same machine. Not part of the library's interface.
#pragma once

#include <string>

#include "KeyExchangeRoles.h"

namespace securesocket {

[[nodiscard]] bool driveServerHandshake(TCPSocket& connection, const PeerChecks& checks = {},
                                        std::string* failure = nullptr);

}  // namespace securesocket
