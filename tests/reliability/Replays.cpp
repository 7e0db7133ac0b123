// SPDX-License-Identifier: MIT
#include "Replays.h"

#include <gtest/gtest.h>

#include <vector>

#include "CommandWords.h"
#include "LogLines.h"

namespace reliability {

const std::string kSecret = "my account is 1234-5678";

RecordedSession recordSession(int port, const CryptoPP::RSAFunction& serverKey) {
    Peer victim(port);
    EXPECT_TRUE(victim.exchangeKeysBeforeOwnBlock());
    RecordedSession recorded{oaepEncrypt(serverKey, victim.ownKey() + " " + victim.ownIV()),
                             victim.frame(kSecret)};
    EXPECT_TRUE(victim.sendRaw(recorded.block + recorded.request));
    EXPECT_EQ(victim.receive(), kEchoPrefix + kSecret);
    EXPECT_EQ(victim.request(kExitCommand), kOkReply);
    return recorded;
}

std::unique_ptr<Peer> replayTo(int port, const RecordedSession& recorded) {
    auto attacker = pastServerBlock(port);
    EXPECT_TRUE(attacker->sendRaw(recorded.block + recorded.request));
    EXPECT_TRUE(attacker->closedByServer(bounded(30s))) << "the server took the replayed block";
    EXPECT_EQ(attacker->bytesSeen(), 0u) << "the server answered the replayed request";
    return attacker;
}

void replay(testsupport::ServerProcess& server, const RecordedSession& recorded) {
    auto attacker = replayTo(server.port(), recorded);
    std::vector<std::string> seen;
    EXPECT_TRUE(server.readUntil(
        testsupport::loglines::refusedReplay(fingerprintOf(attacker->ownPublicKey())), seen, bounded(30s)));
}

void replayAndEndItsBurst(testsupport::ServerProcess& server, const RecordedSession& recorded) {
    replay(server, recorded);
    std::vector<std::string> seen;
    EXPECT_TRUE(server.readUntil(
        testsupport::loglines::refusedConnections(1, testsupport::loglines::kReplayedSessionKey), seen,
        bounded(30s)));
}

}  // namespace reliability
