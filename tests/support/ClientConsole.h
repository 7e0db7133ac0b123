// SPDX-License-Identifier: MIT
// The real client's console, as the tests type into it and read it back.
#pragma once

#include <string>

namespace testsupport::clientconsole {

// What every connected run prints first.
inline constexpr const char* kConnectedStart = "Created socket\nHostname: Port: Connected\n";
// How a run ends whose key exchange failed.
inline constexpr const char* kKeyExchangeFailed = "Error exchanging keys\nExiting\nSocket closed\n";
// The end of a session whose reply was not the echo of its request.
inline constexpr const char* kNotAnswered =
    "The server did not answer the request it was sent (an impostor showing the pinned key, or a faulty "
    "server)\nExiting\nSocket closed\n";

// The first two answers a run is typed: 127.0.0.1, then the port.
std::string hostAndPort(int port);
// The whole console of a connected run that sends request, then "exit".
std::string echoedOnce(const std::string& request);

}  // namespace testsupport::clientconsole
