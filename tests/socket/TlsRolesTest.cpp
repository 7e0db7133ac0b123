// SPDX-License-Identifier: MIT
// The TLS handshake of the library's interface on a real loopback pair: the
// same message calls afterwards, the check as the trust, and the bound.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "LoopbackPeer.h"
#include "TCPSocket.h"
#include "TlsRoles.h"

namespace {

using sockettest::LibraryLink;
using sockettest::RawLink;
using sockettest::receiveWhileSending;
using sockettest::socketErrorOf;

const TlsIdentity& serverIdentity() {
    static const TlsIdentity identity = TlsIdentity::generate();
    return identity;
}

const TlsIdentity& clientIdentity() {
    static const TlsIdentity identity = TlsIdentity::generate();
    return identity;
}

// What one end's handshake gave: the peer's fingerprint, or the message
// of the SocketException it threw and its reason.
struct Outcome {
    std::string fingerprint;
    std::string error;
    std::string reason;
};

Outcome outcomeOf(const std::function<std::string()>& handshake) {
    try {
        return {handshake(), "", ""};
    } catch (const SocketException& error) {
        return {"", error.getMessage(), lastFailureReason()};
    }
}

// Both handshakes, the server's on a thread of its own. An end that fails
// shuts its connection down, so that the other stops waiting.
std::pair<Outcome, Outcome> handshakeBoth(LibraryLink& link, const TlsIdentityCheck& serverCheck,
                                          const TlsIdentityCheck& clientCheck) {
    auto server = std::async(std::launch::async, [&] {
        Outcome outcome =
            outcomeOf([&] { return handshakeTlsAsServer(link.server, serverIdentity(), serverCheck); });
        if (!outcome.error.empty()) link.server.close();
        return outcome;
    });
    Outcome client =
        outcomeOf([&] { return handshakeTlsAsClient(link.client, clientIdentity(), clientCheck); });
    if (!client.error.empty()) link.client.close();
    return {server.get(), client};
}

bool acceptAll(const std::string&) { return true; }

TEST(TlsRolesTest, BothEndsProveTheirIdentitiesAndTheMessageCallsSpeakTls) {
    LibraryLink link;
    std::string seenByServer, seenByClient;
    const auto [server, client] = handshakeBoth(
        link, [&](const std::string& peer) { return (seenByServer = peer, true); },
        [&](const std::string& peer) { return (seenByClient = peer, true); });
    ASSERT_EQ(server.error, "");
    ASSERT_EQ(client.error, "");
    EXPECT_EQ(seenByServer, clientIdentity().fingerprint());
    EXPECT_EQ(seenByClient, serverIdentity().fingerprint());
    EXPECT_EQ(server.fingerprint, clientIdentity().fingerprint());
    EXPECT_EQ(client.fingerprint, serverIdentity().fingerprint());
    EXPECT_TRUE(link.server.keysExchanged());

    const std::string large(3 * 1024 * 1024 + 7, 'x');
    for (const std::string& message : {std::string(), std::string("hello"), large}) {
        EXPECT_EQ(receiveWhileSending(link.client, link.server, message), message);
        EXPECT_EQ(receiveWhileSending(link.server, link.client, "You said: " + message),
                  "You said: " + message);
    }
    auto counted = std::async(std::launch::async, [&] { return link.server.receiveAndCount(); });
    link.client.send(large);
    EXPECT_EQ(counted.get(), large.size());
    counted = std::async(std::launch::async, [&] { return link.client.receiveAndCount(); });
    link.server.send("OK");
    EXPECT_EQ(counted.get(), 2u);
}

// Nothing follows the handshake but what the ends send: the one record
// before the end of the stream is the close's.

// The admission hears the length before the payload is read, as on the
// fixed wire: a message far larger than the loopback's buffers cannot have
// left its sender while the receiver still asks.
TEST(TlsRolesTest, TheBodyAdmissionIsAskedBeforeThePayloadIsRead) {
    LibraryLink link;
    const auto [server, client] = handshakeBoth(link, acceptAll, acceptAll);
    ASSERT_EQ(server.error, "");
    ASSERT_EQ(client.error, "");
    const std::string large(64 * 1024 * 1024, 'y');
    std::promise<void> sent;
    std::future<void> sendEnded = sent.get_future();
    auto sender = std::async(std::launch::async, [&] {
        link.client.send(large);
        sent.set_value();
    });
    std::size_t announced = 0;
    bool senderDoneWhileAsked = true;
    std::string message;
    link.server.receive(message, [&](std::size_t length) {
        announced = length;
        senderDoneWhileAsked = sendEnded.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    });
    sender.get();
    EXPECT_EQ(announced, large.size());
    EXPECT_FALSE(senderDoneWhileAsked) << "the admission waited for the payload";
    EXPECT_EQ(message, large);
}
TEST(TlsRolesTest, TheCloseSendsOneRecordBeforeTheEndOfTheStream) {
    LibraryLink link;
    const auto [server, client] = handshakeBoth(link, acceptAll, acceptAll);
    ASSERT_EQ(client.error, "");
    link.client.close();
    unsigned char header[5] = {};
    link.server.readExact(header, sizeof header);
    EXPECT_EQ(header[0], 23);  // application_data: TLS 1.3 hides the alert's type inside
    std::string body((header[3] << 8) | header[4], '\0');
    link.server.readExact(body.data(), static_cast<int>(body.size()));
    char after = 0;
    EXPECT_EQ(socketErrorOf([&] { link.server.readExact(&after, 1); }), "TCP: Could not read from socket.");
}

// A refusing check on either end: that end throws the refusal, the other
// never gets a message through, and the refusing end has no channel.
TEST(TlsRolesTest, ARefusingCheckOnEitherEndEndsItBeforeAMessage) {
    const auto refuse = [](const std::string&) { return false; };
    struct Case {
        bool serverRefuses;
    };
    for (const Case c : {Case{true}, Case{false}}) {
        SCOPED_TRACE(c.serverRefuses ? "the server refuses" : "the client refuses");
        LibraryLink link;
        const auto [server, client] =
            handshakeBoth(link, c.serverRefuses ? TlsIdentityCheck(refuse) : TlsIdentityCheck(acceptAll),
                          c.serverRefuses ? TlsIdentityCheck(acceptAll) : TlsIdentityCheck(refuse));
        TCPSocket& refusing = c.serverRefuses ? link.server : link.client;
        TCPSocket& other = c.serverRefuses ? link.client : link.server;
        const Outcome& refused = c.serverRefuses ? server : client;
        const Outcome& peer = c.serverRefuses ? client : server;
        EXPECT_EQ(refused.error, "TLS: The peer's identity was refused");
        EXPECT_EQ(refused.reason, "refused by the check");
        EXPECT_EQ(socketErrorOf([&] { refusing.send("secret"); }), "TCP: No key exchange on this connection");
        // A client is done before the server checks it, so it learns of the
        // refusal at its first read; a server never finishes.
        std::string message = "kept";
        if (peer.error.empty())
            EXPECT_NE(socketErrorOf([&] { other.receive(message); }), "");
        else
            EXPECT_EQ(peer.error, "TLS: Handshake failed");
        EXPECT_EQ(message, "kept");
    }
}

// The handshake's bound is the exchange's, or a deadline already set if that
// comes first: a test sets one close by instead of waiting the whole limit.
TEST(TlsRolesTest, ASilentPeerTimesOutWithinTheBound) {
    struct Case {
        const char* role;
        std::function<std::string(TCPSocket&)> handshake;
    };
    const Case cases[] = {
        {"server", [](TCPSocket& s) { return handshakeTlsAsServer(s, serverIdentity()); }},
        {"client", [](TCPSocket& s) { return handshakeTlsAsClient(s, clientIdentity()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.role);
        RawLink link;
        link.lib.setReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
        EXPECT_EQ(socketErrorOf([&] { c.handshake(link.lib); }), "TLS: Handshake failed");
        EXPECT_EQ(lastFailureReason(), kReadTimedOut);
        EXPECT_EQ(TCPSocket::lastReadError(), ETIMEDOUT);
    }
}

TEST(TlsRolesTest, APeerThatSpeaksTheFixedWireIsNoTlsPeer) {
    LibraryLink link;
    auto server = std::async(std::launch::async, [&] {
        return outcomeOf([&] { return handshakeTlsAsServer(link.server, serverIdentity()); });
    });
    link.client.sendPlain("12345. 17.");
    const Outcome outcome = server.get();
    EXPECT_EQ(outcome.error, "TLS: Handshake failed");
    EXPECT_EQ(outcome.reason, "the peer does not speak TLS");
}

TEST(TlsRolesTest, AnIdentityFromKeyFilesIsTheSameAtTheNextLoad) {
    const std::string dir = ::testing::TempDir();
    const std::string publicKey = dir + "/tls_roles_public.key", privateKey = dir + "/tls_roles_private.key";
    std::remove(publicKey.c_str());
    std::remove(privateKey.c_str());
    const TlsIdentity made = TlsIdentity::fromKeyFiles(publicKey, privateKey);
    EXPECT_EQ(TlsIdentity::fromKeyFiles(publicKey, privateKey).fingerprint(), made.fingerprint());
    EXPECT_EQ(made.fingerprint().rfind("SHA256:", 0), 0u);
    EXPECT_NE(made.fingerprint(), TlsIdentity::generate().fingerprint());
}

}  // namespace
