// SPDX-License-Identifier: MIT
// The transport under TCPSocket on its own: a Connection of either family
// listens, connects and carries bytes on loopback, and its failures carry
// the system's error number in the failure itself.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "Connection.h"
#include "Failure.h"

using securesocket::Connection;
using securesocket::Failure;
using securesocket::SocketAddress;

namespace {

void closeIfOpen(Connection& connection) {
    if (connection.descriptor() > 0) connection.close();
}

// A listener on host's loopback address, on a port the system chose.
struct LoopbackPair {
    Connection listener;
    Connection client;
    Connection accepted;

    ~LoopbackPair() {
        closeIfOpen(accepted);
        closeIfOpen(client);
        closeIfOpen(listener);
    }
};

struct FamilyCase {
    const char* host;
    int family;
};

class ConnectionFamilyTest : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(ConnectionFamilyTest, ListensConnectsAndCarriesBytesBothWays) {
    const FamilyCase c = GetParam();
    const std::optional<SocketAddress> local = SocketAddress::numeric(c.host, 0, c.family);
    ASSERT_TRUE(local);
    ASSERT_EQ(local->family(), c.family);

    LoopbackPair pair;
    try {
        pair.listener.open(c.family);
        pair.listener.bind(*local, "bind");
    } catch (const Failure& failure) {
        // A machine without the family on loopback has nothing to test here.
        if (failure.error() == EAFNOSUPPORT || failure.error() == EADDRNOTAVAIL)
            GTEST_SKIP() << c.host << ": " << failure.reason();
        FAIL() << failure.message() << ": " << failure.reason();
    }
    pair.listener.listen(1);
    const SocketAddress bound = pair.listener.localAddress();
    EXPECT_EQ(bound.family(), c.family);
    EXPECT_EQ(bound.hostText(), c.host);
    ASSERT_GT(bound.port(), 0);

    pair.client.open(c.family);
    pair.client.connect(*SocketAddress::numeric(c.host, bound.port(), c.family), "connect");
    pair.listener.accept(pair.accepted);
    EXPECT_EQ(pair.accepted.address().family(), c.family);
    EXPECT_EQ(pair.accepted.address().hostText(), c.host);

    const std::string request = "ping over " + std::string(c.host);
    pair.client.writeExact(request.data(), request.size());
    std::string received(request.size(), '\0');
    pair.accepted.readExact(received.data(), received.size());
    EXPECT_EQ(received, request);

    pair.accepted.writeExact("pong", 4);
    char reply[4];
    pair.client.readExact(reply, sizeof reply);
    EXPECT_EQ(std::string(reply, sizeof reply), "pong");
}

INSTANTIATE_TEST_SUITE_P(Loopback, ConnectionFamilyTest,
                         ::testing::Values(FamilyCase{"127.0.0.1", AF_INET}, FamilyCase{"::1", AF_INET6}),
                         [](const auto& info) { return info.param.family == AF_INET6 ? "IPv6" : "IPv4"; });

TEST(SocketAddressTest, ReadsNumericTextOfTheFamilyAskedForOnly) {
    struct Case {
        const char* text;
        int family;
        bool read;
    };
    const Case cases[] = {
        {"127.0.0.1", AF_INET, true}, {"127.1", AF_INET, false},        {"::1", AF_INET, false},
        {"::1", AF_INET6, true},      {"127.0.0.1", AF_INET6, false},   {"::ffff:127.0.0.1", AF_INET6, true},
        {"::1", AF_UNSPEC, true},     {"10.0.0.300", AF_UNSPEC, false}, {"localhost", AF_UNSPEC, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<SocketAddress> address = SocketAddress::numeric(c.text, 7, c.family);
        ASSERT_EQ(address.has_value(), c.read);
        if (address) {
            EXPECT_EQ(address->port(), 7);
        }
    }
}

TEST(ConnectionTest, AReadPastItsDeadlineFailsWithTheTimeoutInTheFailure) {
    LoopbackPair pair;
    pair.listener.open(AF_INET);
    pair.listener.bind(*SocketAddress::numeric("127.0.0.1", 0, AF_INET), "bind");
    pair.listener.listen(1);
    pair.client.open(AF_INET);
    pair.client.connect(pair.listener.localAddress(), "connect");
    pair.listener.accept(pair.accepted);

    // A deadline already past: no byte is waited for.
    pair.accepted.setReadDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
    char byte;
    try {
        pair.accepted.readExact(&byte, 1);
        FAIL() << "the read did not fail";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.message(), "TCP: Could not read from socket.");
        EXPECT_EQ(failure.error(), ETIMEDOUT);
        EXPECT_EQ(failure.reason(), kReadTimedOut);
    }
}

}  // namespace
