// SPDX-License-Identifier: MIT
// The server's steps of the key exchange under the session key the
// connection already holds, for the project's tests of fixed, documented
// bytes. Not part of the library's interface: a server draws a fresh key
// for every connection through exchangeKeysAsServer.
#pragma once

#include <string>

#include "KeyExchangeRoles.h"

namespace securesocket {

[[nodiscard]] bool runServerSteps(TCPSocket& connection, const PeerChecks& checks = {},
                                  std::string* failure = nullptr);

}  // namespace securesocket
