// SPDX-License-Identifier: MIT
// The server's half of one key exchange as a machine that is fed bytes and
// says what to send and what it needs next. It never touches a descriptor,
// so a loop can drive many of them side by side, each from the readiness of
// its own connection; the deadline and the descriptor are the loop's.
//
// The steps, in the protocol's order: the own public-key message goes out;
// the peer's plain-frame header is taken a byte at a time, then its
// public-key text; the caller reads that text and wraps the own session key
// under it (peerKeyWork, one call that may run anywhere); the caller checks
// the key; the own session-key block goes out; the peer's 128-byte block is
// taken; the caller unwraps it (the RSA private-key operation, one call that
// may run anywhere too) and checks it. The finished machine's split hands
// the channel its keys.
#pragma once

#include "Handshake.h"

namespace securesocket {

using ServerHandshake = HandshakeMachine<HandshakeRole::server>;

}  // namespace securesocket
