// SPDX-License-Identifier: MIT
// The exchange driver of each role: a program's check on the peer runs once
// the peer's part has arrived, and a check that refuses ends the exchange
// before this end sends another byte.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "KeyExchangeRoles.h"
#include "LoopbackPeer.h"

using namespace sockettest;

namespace {

enum class Role { server, client };
enum class Point { peerPublicKey, peerSessionKey };

struct RefusalCase {
    const char* name;
    Role checker;
    Point point;
    bool checkThrows;
    std::string checkerFailure;
    // What the other end's driver reports; empty when it completes.
    std::string otherFailure;
};

bool exchangeAs(Role role, TCPSocket& end, const PeerChecks& checks, std::string& failure) {
    return role == Role::server ? exchangeKeysAsServer(end, checks, &failure)
                                : exchangeKeysAsClient(end, checks, &failure);
}

Role otherRole(Role role) { return role == Role::server ? Role::client : Role::server; }

}  // namespace

TEST(KeyExchangeRolesTest, ARefusingCheckEndsTheExchangeBeforeAnotherByteGoesOut) {
    const std::string publicKeyCheck = "check of the peer's public key: ";
    const std::string sessionKeyCheck = "check of the peer's session key: ";
    const std::string readFailure = "TCP: Could not read from socket.";
    const RefusalCase cases[] = {
        // The server's allow-list: the client then waits in vain for the
        // server's session-key block.
        {"server, after the client's public key", Role::server, Point::peerPublicKey, false,
         publicKeyCheck + "failed", "receiveSessionKey: " + readFailure},
        // The server's replay record: the client has finished its part.
        {"server, after the client's session key", Role::server, Point::peerSessionKey, false,
         sessionKeyCheck + "failed", ""},
        // The client's pin: its own public key never goes out.
        {"client, after the server's public key", Role::client, Point::peerPublicKey, false,
         publicKeyCheck + "failed", "receivePublicKey: failed"},
        {"client, after the server's session key", Role::client, Point::peerSessionKey, false,
         sessionKeyCheck + "failed", "receiveSessionKey: " + readFailure},
        // A check that cannot decide refuses, and nothing escapes the driver.
        {"server check that throws", Role::server, Point::peerPublicKey, true,
         publicKeyCheck + "file unreadable", "receiveSessionKey: " + readFailure},
        {"client check that throws", Role::client, Point::peerPublicKey, true,
         publicKeyCheck + "file unreadable", "receivePublicKey: failed"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        LibraryLink link;
        adoptPair(link.server, serverKeys(), std::string(16, 's'), std::string(16, 'S'));
        adoptPair(link.client, clientKeys(), std::string(16, 'c'), std::string(16, 'C'));
        TCPSocket& checker = c.checker == Role::server ? link.server : link.client;
        TCPSocket& other = c.checker == Role::server ? link.client : link.server;

        bool peerPartArrived = false;
        PeerCheck refuse = [&](TCPSocket& self) {
            peerPartArrived = c.point == Point::peerPublicKey ? self.getPeerPublicKey()->GetModulus() ==
                                                                    other.getPublicKey()->GetModulus()
                                                              : self.getPeerSessionKeyBlock().size() == 128;
            if (c.checkThrows) throw std::runtime_error("file unreadable");
            return false;
        };
        PeerChecks checks;
        (c.point == Point::peerPublicKey ? checks.afterPeerPublicKey : checks.afterPeerSessionKey) = refuse;

        std::string checkerFailure;
        auto checking = std::async(std::launch::async, [&] {
            const bool done = exchangeAs(c.checker, checker, checks, checkerFailure);
            // Whatever the checker was going to send is out by now.
            ::shutdown(checker.getSocket(), SHUT_WR);
            return done;
        });
        std::string otherFailure;
        const bool otherDone = exchangeAs(otherRole(c.checker), other, {}, otherFailure);

        EXPECT_FALSE(checking.get());
        EXPECT_EQ(checkerFailure, c.checkerFailure);
        EXPECT_TRUE(peerPartArrived) << "the check ran before the peer's part had arrived";
        EXPECT_EQ(otherDone, c.otherFailure.empty());
        EXPECT_EQ(otherFailure, c.otherFailure);
    }
}

TEST(KeyExchangeRolesTest, ChecksThatPassLetBothEndsFinishUnderEachOthersKeys) {
    LibraryLink link;
    adoptPair(link.server, serverKeys(), std::string(16, 's'), std::string(16, 'S'));
    adoptPair(link.client, clientKeys(), std::string(16, 'c'), std::string(16, 'C'));
    int checksRun = 0;
    PeerChecks checks;
    checks.afterPeerPublicKey = [&](TCPSocket&) { return ++checksRun > 0; };
    checks.afterPeerSessionKey = [&](TCPSocket&) { return ++checksRun > 0; };

    auto serving = std::async(std::launch::async, [&] { return exchangeKeysAsServer(link.server, checks); });
    std::string clientFailure;
    ASSERT_TRUE(exchangeKeysAsClient(link.client, {}, &clientFailure)) << clientFailure;
    ASSERT_TRUE(serving.get());
    EXPECT_EQ(checksRun, 2);

    std::string received;
    link.client.send("over the channel");
    link.server.receive(received);
    EXPECT_EQ(received, "over the channel");
}

TEST(KeyExchangeRolesTest, AdoptListenerKeysGivesTheConnectionTheListenersPairAndSessionKey) {
    TCPSocket& listener = serverKeys();
    TCPSocket connection;
    adoptListenerKeys(connection, listener);
    EXPECT_EQ(connection.getPublicKey()->GetModulus(), listener.getPublicKey()->GetModulus());
    EXPECT_EQ(connection.getPrivateKey()->GetPrivateExponent(),
              listener.getPrivateKey()->GetPrivateExponent());
    EXPECT_EQ(sessionKeyOf(connection), sessionKeyOf(listener));
    EXPECT_EQ(sessionIVOf(connection), sessionIVOf(listener));
}

// However the connections got the listener's keys, the server's exchange
// sends each of them a key and IV of its own: no two clients share one, and
// none is the listener's. Run by hand instead, the steps keep what was given.
TEST(KeyExchangeRolesTest, TheServersExchangeDrawsEveryConnectionASessionKeyOfItsOwn) {
    TCPSocket& listener = serverKeys();
    std::vector<std::string> keys = {sessionKeyOf(listener) + sessionIVOf(listener)};
    for (int connection = 0; connection < 2; ++connection) {
        LibraryLink link;
        adoptListenerKeys(link.server, listener);
        adoptPair(link.client, clientKeys(), std::string(16, 'c'), std::string(16, 'C'));
        const ExchangeResult result = exchangeKeysBetween(link.server, link.client);
        ASSERT_TRUE(result.ok()) << result.serverError << "; " << result.clientError;
        keys.push_back(sessionKeyOf(link.server) + sessionIVOf(link.server));
        for (std::size_t earlier = 0; earlier + 1 < keys.size(); ++earlier)
            EXPECT_NE(keys.back(), keys[earlier]) << "connection " << connection << " shares a key";
        std::string received;
        link.server.send("for this client alone");
        link.client.receive(received);
        EXPECT_EQ(received, "for this client alone");
    }
    LibraryLink fixed;
    adoptListenerKeys(fixed.server, listener);
    adoptPair(fixed.client, clientKeys(), std::string(16, 'c'), std::string(16, 'C'));
    ASSERT_TRUE(runExchange(fixed.server, fixed.client).ok());
    EXPECT_EQ(sessionKeyOf(fixed.server) + sessionIVOf(fixed.server), keys.front());
}
