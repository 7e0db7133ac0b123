// SPDX-License-Identifier: MIT
// The parts under the key exchange, without a connection: the two roles'
// machines fed each other's bytes from memory end in mirrored splits, with
// the client's messages going out in the protocol's order; and the key pair
// a connection is given is its listener's own, shared, not a copy.
#include <cryptopp/osrng.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ClientHandshake.h"
#include "KeyPair.h"
#include "Keys.h"
#include "ServerHandshake.h"
#include "SocketParts.h"

namespace {

using securesocket::ClientHandshake;
using securesocket::HandshakeNeed;
using securesocket::KeyPair;
using securesocket::ServerHandshake;
using testsupport::cachedKeys;
using testsupport::KeyRole;

std::string keyBytes(const securesocket::wire::SessionKey& key) {
    return std::string(reinterpret_cast<const char*>(key.key), sizeof key.key) +
           std::string(reinterpret_cast<const char*>(key.iv), sizeof key.iv);
}

// Moves what one machine has pending into the other, in pieces of chunk
// bytes at most, each no larger than the receiver wants.
template <typename From, typename To>
std::string carry(From& from, To& to, std::size_t chunk) {
    std::string moved;
    while (!from.pending().empty() && to.wanted() > 0) {
        const std::size_t n = std::min({chunk, to.wanted(), from.pending().size()});
        const std::string piece(from.pending().substr(0, n));
        to.feed(piece.data(), piece.size());
        from.sent(n);
        moved += piece;
    }
    return moved;
}

// The caller's work for a machine that asks for it, every check passing.
template <typename Handshake>
void serve(Handshake& handshake, const KeyPair& ownPair, CryptoPP::RandomNumberGenerator& rng) {
    switch (handshake.need()) {
        case HandshakeNeed::peerKeyWork:
            handshake.takePeerKeyWork(
                securesocket::peerKeyWork(handshake.peerKeyText(), handshake.ownSessionKey(), rng));
            break;
        case HandshakeNeed::peerKeyCheck:
            handshake.acceptPeerKey();
            break;
        case HandshakeNeed::unwrap:
            handshake.takeSessionKey(ownPair.unwrap(handshake.peerBlock(), rng));
            break;
        case HandshakeNeed::blockCheck:
            handshake.finish();
            break;
        default:
            break;
    }
}

const KeyPair& pairOf(KeyRole role) {
    TCPSocket& keys = cachedKeys(role);
    return securesocket::partsOf(keys).keys();
}

TEST(HandshakePartsTest, TheTwoMachinesFedEachOtherEndInMirroredSplits) {
    CryptoPP::AutoSeededRandomPool rng;
    const KeyPair& serverPair = pairOf(KeyRole::server);
    const KeyPair& clientPair = pairOf(KeyRole::client);
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
        SCOPED_TRACE(chunk);
        ServerHandshake server(serverPair.publicKeyFrame(), rng);
        securesocket::wire::SessionKey clientKey{};
        rng.GenerateBlock(clientKey.key, sizeof clientKey.key);
        rng.GenerateBlock(clientKey.iv, sizeof clientKey.iv);
        ClientHandshake client(clientPair.publicKeyFrame(), clientKey);
        // The client says nothing until the server's key has passed its check.
        EXPECT_TRUE(client.pending().empty());

        std::string clientSent;
        for (int turn = 0; turn < 100; ++turn) {
            if (server.need() == HandshakeNeed::done && client.need() == HandshakeNeed::done) break;
            ASSERT_NE(server.need(), HandshakeNeed::refused) << server.failure();
            ASSERT_NE(client.need(), HandshakeNeed::refused) << client.failure();
            carry(server, client, chunk);
            clientSent += carry(client, server, chunk);
            serve(server, serverPair, rng);
            serve(client, clientPair, rng);
        }
        ASSERT_EQ(server.need(), HandshakeNeed::done);
        ASSERT_EQ(client.need(), HandshakeNeed::done);

        // Its public-key message, then its block, and nothing else.
        ASSERT_EQ(clientSent.size(),
                  clientPair.publicKeyFrame().size() + securesocket::wire::kSessionKeyBlockSize);
        EXPECT_EQ(clientSent.substr(0, clientPair.publicKeyFrame().size()), clientPair.publicKeyFrame());
        const securesocket::HandshakeSplit serverSplit = server.split();
        const securesocket::HandshakeSplit clientSplit = client.split();
        EXPECT_EQ(serverSplit.peerBlock, clientSent.substr(clientPair.publicKeyFrame().size()));
        EXPECT_EQ(keyBytes(serverSplit.keys.send), keyBytes(clientSplit.keys.receive));
        EXPECT_EQ(keyBytes(serverSplit.keys.receive), keyBytes(clientSplit.keys.send));
        EXPECT_EQ(keyBytes(clientSplit.keys.send), keyBytes(clientKey));
        EXPECT_EQ(serverSplit.peerPublicKey.GetModulus(), clientPair.publicKey().GetModulus());
        EXPECT_EQ(clientSplit.peerPublicKey.GetModulus(), serverPair.publicKey().GetModulus());
    }
}

TEST(HandshakePartsTest, AClientWhoseBlockCannotBeMadeIsRefusedOnlyWhenItWouldSendIt) {
    CryptoPP::AutoSeededRandomPool rng;
    const KeyPair& serverPair = pairOf(KeyRole::server);
    ServerHandshake server(serverPair.publicKeyFrame(), rng);
    ClientHandshake client(pairOf(KeyRole::client).publicKeyFrame(), securesocket::wire::SessionKey{});
    carry(server, client, 4096);
    ASSERT_EQ(client.need(), HandshakeNeed::peerKeyWork);
    securesocket::PeerKeyWork work =
        securesocket::peerKeyWork(client.peerKeyText(), client.ownSessionKey(), rng);
    work.block.clear();
    work.failure = "TCP: Could not encrypt session key.";
    client.takePeerKeyWork(std::move(work));
    client.acceptPeerKey();
    // The public key still goes out, and the server's block is still read.
    EXPECT_EQ(client.pending(), pairOf(KeyRole::client).publicKeyFrame());
    carry(client, server, 4096);
    EXPECT_EQ(client.wanted(), securesocket::wire::kSessionKeyBlockSize);
    serve(server, serverPair, rng);
    serve(server, serverPair, rng);
    carry(server, client, 4096);
    serve(client, pairOf(KeyRole::client), rng);
    ASSERT_EQ(client.need(), HandshakeNeed::blockCheck);
    client.finish();
    EXPECT_EQ(client.need(), HandshakeNeed::refused);
    EXPECT_EQ(client.failure(), "TCP: Could not encrypt session key.");
    EXPECT_TRUE(client.pending().empty());
}

TEST(HandshakePartsTest, AConnectionGivenItsListenersKeysSharesThePairAndKeepsItsOwnWhenTheListenerChanges) {
    TCPSocket listener;
    listener.generateKeyPair();
    TCPSocket connection;
    const unsigned char zeros[TCPSocket::kSessionKeySize] = {};
    connection.adoptKeys(listener.getPublicKey(), listener.getPrivateKey(), zeros, zeros);
    EXPECT_EQ(&securesocket::partsOf(connection).keys(), &securesocket::partsOf(listener).keys());

    // Handed out for writing, the listener's key is its own to change: the
    // connection keeps the numbers it was given.
    const CryptoPP::Integer given = connection.getPrivateKey()->GetModulus();
    TCPSocket other;
    other.generateKeyPair();
    *listener.getPrivateKey() = *other.getPrivateKey();
    *listener.getPublicKey() = *other.getPublicKey();
    EXPECT_EQ(securesocket::partsOf(connection).keys().privateKey().GetModulus(), given);
    EXPECT_EQ(securesocket::partsOf(listener).keys().privateKey().GetModulus(),
              other.getPrivateKey()->GetModulus());
}

}  // namespace
