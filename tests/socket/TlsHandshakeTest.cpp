// SPDX-License-Identifier: MIT
// The TLS handshake machines of both roles and the channel they split into,
// driven against each other and against peers of other shapes in memory:
// what each end learns of the other, and every peer that is refused.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "BytePatterns.h"
#include "TlsPeers.h"

using namespace securesocket;
using namespace tlstest;

namespace {

struct Identities {
    TlsIdentity server = TlsIdentity::generate();
    TlsIdentity client = TlsIdentity::generate();
    TlsContext serverContext{TlsRole::server, server};
    TlsContext clientContext{TlsRole::client, client};
};

Identities& identities() {
    static Identities shared;
    return shared;
}

// A check that accepts every peer and keeps what it was given.
TlsPeerCheck recording(std::vector<std::string>& seen) {
    return [&seen](const std::string& fingerprint) {
        seen.push_back(fingerprint);
        return std::string();
    };
}

TlsPeerCheck refusing(const std::string& why) {
    return [why](const std::string&) { return why; };
}

// Carries one channel's pending bytes to the other.
void carry(TlsChannel& from, TlsChannel& to) {
    const std::string bytes(from.pending());
    from.sent(bytes.size());
    to.feed(bytes.data(), bytes.size());
}

// The next message the channel holds, or nothing.
std::optional<std::string> nextMessage(TlsChannel& channel, PlainFrameDecoder& decoder) {
    const TlsChannel::Step step = channel.receive(decoder);
    EXPECT_NE(step, TlsChannel::Step::refused) << channel.failure();
    if (step != TlsChannel::Step::message) return std::nullopt;
    return decoder.takeMessage();
}

struct Pair {
    TlsSplit server;
    TlsSplit client;
};

Pair connectedPair() {
    Identities& ids = identities();
    MachineEnd server(ids.serverContext), client(ids.clientContext);
    shuttle(client, server);
    EXPECT_EQ(server.machine.need(), TlsHandshake::Need::done) << server.machine.failure();
    EXPECT_EQ(client.machine.need(), TlsHandshake::Need::done) << client.machine.failure();
    return Pair{server.machine.split(), client.machine.split()};
}

}  // namespace

TEST(TlsHandshakeTest, EachEndLearnsTheOthersIdentityOnceBothAreProved) {
    Identities& ids = identities();
    std::vector<std::string> serverSaw, clientSaw;
    MachineEnd server(ids.serverContext, recording(serverSaw));
    MachineEnd client(ids.clientContext, recording(clientSaw));
    EXPECT_FALSE(client.pending().empty()) << "the client's hello is not ready at once";
    EXPECT_TRUE(server.pending().empty());
    shuttle(client, server);

    ASSERT_EQ(server.machine.need(), TlsHandshake::Need::done) << server.machine.failure();
    ASSERT_EQ(client.machine.need(), TlsHandshake::Need::done) << client.machine.failure();
    EXPECT_EQ(server.machine.peerFingerprint(), ids.client.fingerprint());
    EXPECT_EQ(client.machine.peerFingerprint(), ids.server.fingerprint());
    EXPECT_EQ(serverSaw, std::vector<std::string>{ids.client.fingerprint()});
    EXPECT_EQ(clientSaw, std::vector<std::string>{ids.server.fingerprint()});
    EXPECT_NE(ids.client.fingerprint(), ids.server.fingerprint());
    EXPECT_EQ(server.machine.split().peerFingerprint, ids.client.fingerprint());
}

// Messages go both ways as plain frames inside the records, however the
// records are cut on the way, and the client's first message may come in
// the same bytes as its last handshake flight.
TEST(TlsHandshakeTest, SplitChannelsCarryWholeMessagesBothWays) {
    Identities& ids = identities();
    MachineEnd server(ids.serverContext), client(ids.clientContext);
    for (End* from : {static_cast<End*>(&client), static_cast<End*>(&server)}) {
        End& to = from == &client ? static_cast<End&>(server) : client;
        const std::string flight(from->pending());
        from->sent(flight.size());
        to.feed(flight);
    }
    // The client is done, its last flight still pending.
    ASSERT_EQ(client.machine.need(), TlsHandshake::Need::done) << client.machine.failure();
    ASSERT_EQ(server.machine.need(), TlsHandshake::Need::bytes) << server.machine.failure();
    TlsSplit clientSide = client.machine.split();
    clientSide.channel.sendMessage("exit");
    const std::string flight(clientSide.channel.pending());
    clientSide.channel.sent(flight.size());
    server.machine.feed(flight.data(), flight.size());
    ASSERT_EQ(server.machine.need(), TlsHandshake::Need::done) << server.machine.failure();
    EXPECT_TRUE(server.pending().empty()) << "the server offered a session to resume";
    TlsSplit serverSide = server.machine.split();

    PlainFrameDecoder atServer(PlainFrameDecoder::Mode::keep), atClient(PlainFrameDecoder::Mode::keep);
    EXPECT_EQ(nextMessage(serverSide.channel, atServer), std::optional<std::string>("exit"));

    const std::vector<std::string> messages = {"", "OK", testsupport::mixedBytes(16383),
                                               testsupport::mixedBytes(16384 * 3 + 5)};
    for (const std::string& message : messages) serverSide.channel.sendMessage(message);
    const std::string records(serverSide.channel.pending());
    serverSide.channel.sent(records.size());
    std::vector<std::string> received;
    for (std::size_t at = 0; at < records.size(); at += 777) {
        const std::string piece = records.substr(at, 777);
        clientSide.channel.feed(piece.data(), piece.size());
        while (std::optional<std::string> message = nextMessage(clientSide.channel, atClient))
            received.push_back(*message);
    }
    EXPECT_TRUE(received == messages) << received.size() << " messages";
}

// A payload given in pieces is counted as it streams, and the sender never
// holds more than the records of the piece it was given last.
TEST(TlsHandshakeTest, APayloadGivenInPiecesIsCountedWithoutBeingHeld) {
    Pair pair = connectedPair();
    carry(pair.client.channel, pair.server.channel);
    constexpr std::size_t kPiece = 256 * 1024;
    constexpr std::size_t kPieces = 40;
    const std::string piece = testsupport::mixedBytes(kPiece);
    PlainFrameDecoder counter(PlainFrameDecoder::Mode::count);
    pair.client.channel.beginMessage(kPiece * kPieces);
    std::size_t largestPending = 0;
    TlsChannel::Step step = TlsChannel::Step::needMore;
    for (std::size_t i = 0; i < kPieces; ++i) {
        pair.client.channel.writePayload(piece.data(), piece.size());
        largestPending = std::max(largestPending, pair.client.channel.pending().size());
        carry(pair.client.channel, pair.server.channel);
        step = pair.server.channel.receive(counter);
        if (i + 1 < kPieces) {
            ASSERT_EQ(step, TlsChannel::Step::needMore) << pair.server.channel.failure();
        }
    }
    ASSERT_EQ(step, TlsChannel::Step::message) << pair.server.channel.failure();
    EXPECT_EQ(counter.messageLength(), kPiece * kPieces);
    EXPECT_EQ(counter.takeMessage(), "");
    EXPECT_LT(largestPending, kPiece + kPiece / 16) << "the records of more than one piece were held";
    EXPECT_EQ(pair.client.channel.payloadLeft(), 0u);
}

// Stopped at the announced length, the receiver knows it before it has put
// a byte of the payload anywhere, however the records arrive, and the
// message then comes whole; an empty message is complete with its header.
TEST(TlsHandshakeTest, TheReceiverLearnsTheLengthBeforeItTakesThePayload) {
    const std::string payload = testsupport::mixedBytes(16384 * 2 + 7);
    for (std::size_t piece : {std::size_t{1}, std::size_t{1} << 20}) {
        SCOPED_TRACE("records fed in pieces of " + std::to_string(piece));
        Pair pair = connectedPair();
        carry(pair.client.channel, pair.server.channel);
        TlsChannel& receiver = pair.server.channel;
        pair.client.channel.sendMessage(payload);
        const std::string records(pair.client.channel.pending());
        pair.client.channel.sent(records.size());
        PlainFrameDecoder decoder(PlainFrameDecoder::Mode::keep);
        TlsChannel::Step step = TlsChannel::Step::needMore;
        std::size_t fed = 0;
        while (step == TlsChannel::Step::needMore && fed < records.size()) {
            const std::size_t n = std::min(piece, records.size() - fed);
            receiver.feed(records.data() + fed, n);
            fed += n;
            step = receiver.receive(decoder, TlsChannel::Until::announced);
        }
        ASSERT_EQ(step, TlsChannel::Step::announced) << receiver.failure();
        EXPECT_EQ(decoder.announcedLength(), payload.size());
        EXPECT_FALSE(decoder.holdsMessage());
        EXPECT_EQ(receiver.receive(decoder, TlsChannel::Until::announced), TlsChannel::Step::announced)
            << "the length stays announced until the message is taken";
        receiver.feed(records.data() + fed, records.size() - fed);
        EXPECT_TRUE(nextMessage(receiver, decoder) == payload);

        pair.client.channel.sendMessage("");
        carry(pair.client.channel, receiver);
        EXPECT_EQ(receiver.receive(decoder, TlsChannel::Until::announced), TlsChannel::Step::message);
        EXPECT_EQ(decoder.announcedLength(), 0u);
        EXPECT_EQ(decoder.takeMessage(), "");
    }
}

TEST(TlsHandshakeTest, AMessageAboveTheLimitIsNotBegun) {
    Pair pair = connectedPair();
    EXPECT_NO_THROW(pair.client.channel.beginMessage(TCPSocket::kMaxMessageLength));
    TlsChannel& other = pair.server.channel;
    try {
        other.beginMessage(TCPSocket::kMaxMessageLength + 1);
        ADD_FAILURE() << "a message above the limit was begun";
    } catch (const Failure& error) {
        EXPECT_EQ(error.message(), "TCP: Message too long.");
        EXPECT_EQ(error.reason(), "");
    }
}

// A record changed on the way, a close and a frame the receiver refuses each
// end the receiving side with what happened.
TEST(TlsHandshakeTest, TheChannelEndsOnAChangedRecordOrAClose) {
    {
        Pair pair = connectedPair();
        carry(pair.client.channel, pair.server.channel);
        pair.client.channel.sendMessage("hello");
        std::string record(pair.client.channel.pending());
        pair.client.channel.sent(record.size());
        record[record.size() - 3] ^= 0x01;
        pair.server.channel.feed(record.data(), record.size());
        PlainFrameDecoder decoder(PlainFrameDecoder::Mode::keep);
        EXPECT_EQ(pair.server.channel.receive(decoder), TlsChannel::Step::refused);
        EXPECT_EQ(pair.server.channel.failure(),
                  "TLS: Could not read a record: decryption failed or bad record mac");
    }
    {
        Pair pair = connectedPair();
        carry(pair.client.channel, pair.server.channel);
        pair.client.channel.close();
        carry(pair.client.channel, pair.server.channel);
        PlainFrameDecoder decoder(PlainFrameDecoder::Mode::keep);
        EXPECT_EQ(pair.server.channel.receive(decoder), TlsChannel::Step::closed);
        EXPECT_THROW(pair.client.channel.sendMessage("after"), std::logic_error);
    }
}

// Each byte of a record changed on the way makes the receiver refuse it, and
// every part of one cut short only asks for more: no message ever comes of
// bytes that are not the sender's own.
TEST(TlsHandshakeTest, NoChangedOrCutRecordGivesAMessage) {
    const std::string message = "You said: hello";
    std::string records;
    {
        Pair pair = connectedPair();
        pair.client.channel.sendMessage(message);
        records = std::string(pair.client.channel.pending());
    }
    for (std::size_t at = 0; at < records.size(); ++at) {
        SCOPED_TRACE("byte " + std::to_string(at));
        Pair pair = connectedPair();
        carry(pair.client.channel, pair.server.channel);
        pair.client.channel.sendMessage(message);
        std::string changed(pair.client.channel.pending());
        ASSERT_EQ(changed.size(), records.size());
        changed[at] ^= 0x20;
        PlainFrameDecoder decoder(PlainFrameDecoder::Mode::keep);
        pair.server.channel.feed(changed.data(), at);
        EXPECT_EQ(pair.server.channel.receive(decoder), TlsChannel::Step::needMore);
        pair.server.channel.feed(changed.data() + at, changed.size() - at);
        const TlsChannel::Step step = pair.server.channel.receive(decoder);
        // A changed length in the record's header waits for bytes that
        // never come; any other change is refused.
        EXPECT_NE(step, TlsChannel::Step::message);
        if (at >= 5) {
            EXPECT_EQ(step, TlsChannel::Step::refused);
        }
    }
}

// Every peer that cannot prove an Ed25519 identity under TLS 1.3 with one of
// the three suites and one of the two groups ends the handshake with a
// reason, before the check is asked.
TEST(TlsHandshakeTest, PeersThatCannotBeTrustedAreRefused) {
    struct Case {
        const char* what;
        ForeignShape peer;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"a client without a certificate",
         {TlsRole::client, KeyKind::none, TLS1_3_VERSION},
         "TLS: Handshake failed: peer did not return a certificate"},
        {"a client with an RSA key",
         {TlsRole::client, KeyKind::rsa, TLS1_3_VERSION},
         "TLS: The peer's key is RSA, not Ed25519"},
        {"a client with a P-256 key",
         {TlsRole::client, KeyKind::p256, TLS1_3_VERSION},
         "TLS: The peer's key is EC, not Ed25519"},
        {"a client of TLS 1.2 only",
         {TlsRole::client, KeyKind::ed25519, TLS1_2_VERSION},
         "TLS: Handshake failed: unsupported protocol"},
        {"a server with an RSA key",
         {TlsRole::server, KeyKind::rsa, TLS1_3_VERSION},
         "TLS: The peer's key is RSA, not Ed25519"},
        {"a server with a P-256 key",
         {TlsRole::server, KeyKind::p256, TLS1_3_VERSION},
         "TLS: The peer's key is EC, not Ed25519"},
        {"a server of TLS 1.2 only",
         {TlsRole::server, KeyKind::ed25519, TLS1_2_VERSION},
         "TLS: Handshake failed: tlsv1 alert protocol version"},
        {"a client offering only AES-128-CCM",
         {TlsRole::client, KeyKind::ed25519, TLS1_3_VERSION, "TLS_AES_128_CCM_SHA256"},
         "TLS: Handshake failed: no shared cipher"},
        {"a client offering only P-384",
         {TlsRole::client, KeyKind::ed25519, TLS1_3_VERSION, nullptr, "P-384"},
         "TLS: Handshake failed: no suitable key share"},
        {"a server of P-384 only",
         {TlsRole::server, KeyKind::ed25519, TLS1_3_VERSION, nullptr, "P-384"},
         "TLS: Handshake failed: sslv3 alert handshake failure"},
    };
    Identities& ids = identities();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ForeignEnd peer(c.peer);
        bool checked = false;
        MachineEnd own(c.peer.role == TlsRole::client ? ids.serverContext : ids.clientContext,
                       [&checked](const std::string&) {
                           checked = true;
                           return std::string();
                       });
        shuttle(own, peer);
        EXPECT_EQ(own.machine.need(), TlsHandshake::Need::refused);
        EXPECT_EQ(own.machine.failure(), c.reason);
        EXPECT_FALSE(checked) << "a peer that was not proved reached the check";
        EXPECT_FALSE(peer.done && c.peer.role == TlsRole::server) << "the server finished its handshake";
    }
}

TEST(TlsHandshakeTest, APeerTheCheckRefusesIsRefusedInEitherRole) {
    Identities& ids = identities();
    for (TlsRole checking : {TlsRole::server, TlsRole::client}) {
        SCOPED_TRACE(checking == TlsRole::server ? "the server checks" : "the client checks");
        std::vector<std::string> seen;
        const std::string why = "not in the allowed list";
        MachineEnd server(ids.serverContext, checking == TlsRole::server ? refusing(why) : recording(seen));
        MachineEnd client(ids.clientContext, checking == TlsRole::client ? refusing(why) : recording(seen));
        shuttle(client, server);
        MachineEnd& refused = checking == TlsRole::server ? server : client;
        EXPECT_EQ(refused.machine.need(), TlsHandshake::Need::refused);
        EXPECT_EQ(refused.machine.failure(), why);
        EXPECT_TRUE(refused.pending().empty()) << "a refusing end sent more";
        EXPECT_THROW(refused.machine.split(), std::logic_error);
        // The server never finishes a client that held back its last flight.
        if (checking == TlsRole::client) {
            EXPECT_EQ(server.machine.need(), TlsHandshake::Need::bytes);
        }
    }
}
