// SPDX-License-Identifier: MIT
// The key exchange as each end runs it: the four steps in the protocol's
// order for the end's role, with the program's checks on the peer between
// them, and the listener's keys handed to a connection before it starts.
#pragma once

#include <functional>
#include <string>

#include "TCPSocket.h"

// A program's look at the peer at one point of the exchange. False refuses
// the peer: the exchange ends there, before this end sends anything more.
using PeerCheck = std::function<bool(TCPSocket& connection)>;

struct PeerChecks {
    // Once the peer's public key has arrived and passed validation.
    PeerCheck afterPeerPublicKey;
    // Once the peer's session-key block has arrived and been unwrapped.
    PeerCheck afterPeerSessionKey;
};

// The server's half: draws the connection a session key of its own (no
// other connection shares it, whatever adoptKeys gave), then sendPublicKey,
// receivePublicKey, the check of the peer's public key, sendSessionKey,
// receiveSessionKey, the check of the peer's session key; each only once the
// one before has succeeded. True once all have. Nothing escapes: whatever
// one peer sends, the caller only learns that the exchange failed and, when
// it asks, at which step and why.
[[nodiscard]] bool exchangeKeysAsServer(TCPSocket& connection, const PeerChecks& checks = {},
                                        std::string* failure = nullptr);
// The client's half, in the same manner: receivePublicKey, the check of the
// peer's public key, sendPublicKey, receiveSessionKey, the check of the
// peer's session key, sendSessionKey.
[[nodiscard]] bool exchangeKeysAsClient(TCPSocket& connection, const PeerChecks& checks = {},
                                        std::string* failure = nullptr);

// Gives a connection the key pair that listener holds, before its exchange,
// so that one key pair serves every connection. The listener's session key
// comes along too; exchangeKeysAsServer replaces it.
void adoptListenerKeys(TCPSocket& connection, TCPSocket& listener);
