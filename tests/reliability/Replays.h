// SPDX-License-Identifier: MIT
// A recorded client session played again by an attacker: the attacker holds
// a key pair of its own and has recorded what a victim sent after the
// server's session-key block.
#pragma once

#include <cryptopp/rsa.h>

#include <memory>
#include <string>

#include "PeerStages.h"
#include "ServerProcess.h"

namespace reliability {

// What the victim of a recorded session asks the server.
extern const std::string kSecret;

// The bytes a client sends after the server's session-key block, as recorded
// on the wire: its own block under the server's key, then one request frame.
struct RecordedSession {
    std::string block;
    std::string request;
};

// A victim's whole session, recorded. The victim is served as usual.
RecordedSession recordSession(int port, const CryptoPP::RSAFunction& serverKey);

// The attacker connects with its own key, so that it could read whatever the
// server sends on this connection, and plays the recorded bytes. The server
// must refuse the block and send nothing more. Returns the attacker.
std::unique_ptr<Peer> replayTo(int port, const RecordedSession& recorded);
// The same against server, which must also log its refusal.
void replay(testsupport::ServerProcess& server, const RecordedSession& recorded);
// The same, then the burst of that refusal let end: only the first refusal
// of a burst names its client, so a replay after this one names its own.
void replayAndEndItsBurst(testsupport::ServerProcess& server, const RecordedSession& recorded);

}  // namespace reliability
