// SPDX-License-Identifier: MIT
// The client's half of one key exchange, a machine of the ServerHandshake's
// shape: fed bytes, it says what to send and what it needs next, and never
// touches a descriptor or a clock.
//
// The steps, in the protocol's order: the server's plain-frame header is
// taken a byte at a time, then its public-key text; the caller reads that
// text and wraps the own session key under it (peerKeyWork); the caller
// checks the key (the pins); the own public-key message goes out; the
// server's 128-byte block is taken; the caller unwraps it and checks it;
// the own block goes out last.
#pragma once

#include "Handshake.h"

namespace securesocket {

using ClientHandshake = HandshakeMachine<HandshakeRole::client>;

}  // namespace securesocket
