// SPDX-License-Identifier: MIT
// The words of the request and reply protocol, shared by the server, the
// client and their tests. Each is compared exactly, over the whole message.
#pragma once

#include <cstddef>

// Ends the session; the server answers kOkReply.
inline constexpr char kExitCommand[] = "exit";
// Announces one payload message, which the server counts and answers with
// kAckReply.
inline constexpr char kTestCommand[] = "test";
inline constexpr char kOkReply[] = "OK";
inline constexpr char kAckReply[] = "ACK";
// Every other request comes back behind this.
inline constexpr char kEchoPrefix[] = "You said: ";
// Its length, without the terminating zero.
inline constexpr std::size_t kEchoPrefixLength = sizeof kEchoPrefix - 1;
