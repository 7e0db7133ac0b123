// SPDX-License-Identifier: MIT
// Peers of the real server brought to a given step of the key exchange, each
// step checked on the way. Waits are bounded as for every peer of these
// tests: scaled up for sanitizer builds.
#pragma once

#include <memory>

#include "Bounds.h"
#include "Loopback.h"
#include "Peer.h"
#include "Wire.h"

namespace reliability {

// The shared peers, raw connections, wire format and bounds.
using namespace testsupport;

// Has received the server's public key.
std::unique_ptr<Peer> pastServerKey(int port);
// Has sent its own public key and received the server's session-key block.
std::unique_ptr<Peer> pastServerBlock(int port);
// Has completed the key exchange.
std::unique_ptr<Peer> inSession(int port);
// Expects a client to be let go before the server's public key: closed, and
// not one byte sent.
void expectRefusedBeforeThePublicKey(int port);

}  // namespace reliability
