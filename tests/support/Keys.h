// SPDX-License-Identifier: MIT
// Key material for tests and benchmarks: one cache of key pairs per process
// (generation is the slow part of every exchange), and both halves of a key
// exchange between two connected ends of one process.
#pragma once

#include <string>

#include "TCPSocket.h"

namespace testsupport {

// Whose pair: the library ends of a test link or benchmark, and the raw
// peers that speak the wire format by hand.
enum class KeyRole { server, client, peer };

// An object holding role's 1024-bit pair with exponent 17, made once per
// process, and a session key drawn once: the server's and the client's by
// the library's generateKeyPair, the peer's outside it (freshKeyPair), so
// that the two sides of a test do not share one maker. Hand its keys on with
// adoptKeys or adoptListenerKeys; it opens no socket.
TCPSocket& cachedKeys(KeyRole role);

// Gives target source's key pair and the given 16-byte session key and IV.
void adoptPair(TCPSocket& target, TCPSocket& source, const std::string& key, const std::string& iv);

// Both halves of one exchange, the server's on a thread of its own. An end
// that fails shuts its connection down, so that the other stops waiting for
// it.
struct PairedExchange {
    bool serverOk = false;
    bool clientOk = false;
    std::string serverError;
    std::string clientError;
    bool ok() const { return serverOk && clientOk; }
};
// fresh: the server end runs exchangeKeysAsServer, which draws its session
// key. asGiven: it runs the same steps under the session key it holds, for
// tests of fixed bytes.
enum class ServerKey { fresh, asGiven };
[[nodiscard]] PairedExchange exchangeKeysBetween(TCPSocket& serverEnd, TCPSocket& clientEnd,
                                                 ServerKey serverKey = ServerKey::fresh);

}  // namespace testsupport
