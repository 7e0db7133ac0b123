// SPDX-License-Identifier: MIT
#include "PeerStages.h"

#include <gtest/gtest.h>

namespace reliability {

// A failed step is recorded without stopping the test, so the caller gets a peer even then.
std::unique_ptr<Peer> pastServerKey(int port) {
    auto peer = std::make_unique<Peer>(port);
    EXPECT_TRUE(peer->receiveServerKey());
    return peer;
}

// Stops short of sendOwnBlock(), leaving the server waiting for the client's session key.
std::unique_ptr<Peer> pastServerBlock(int port) {
    auto peer = pastServerKey(port);
    EXPECT_TRUE(peer->sendOwnKey());
    EXPECT_TRUE(peer->receiveServerBlock());
    return peer;
}

std::unique_ptr<Peer> inSession(int port) {
    auto peer = std::make_unique<Peer>(port);
    EXPECT_TRUE(peer->exchangeKeys());
    return peer;
}

// closedByServer() must run first: it does the reading that bytesSeen() counts.
void expectRefusedBeforeThePublicKey(int port) {
    Peer refused(port);
    EXPECT_TRUE(refused.closedByServer(bounded(10s)));
    EXPECT_EQ(refused.bytesSeen(), 0u) << "the server sent its public key";
}

}  // namespace reliability
