// SPDX-License-Identifier: MIT
// The transport under TCPSocket on its own: a Connection of either family
// listens, connects and carries bytes on loopback, and its failures carry
// the system's error number in the failure itself.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Connection.h"
#include "Endpoints.h"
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

    // The client connected to the listener on 127.0.0.1, and accepted.
    void connect() {
        listener.open(AF_INET);
        listener.bind(*SocketAddress::numeric("127.0.0.1", 0, AF_INET), "bind");
        listener.listen(1);
        client.open(AF_INET);
        client.connect(listener.localAddress(), "connect");
        listener.accept(accepted);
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

// Each IPv6 address has one text, RFC 5952's, whatever spelling it was read
// from: the pins and the lines that name a peer rely on it.
TEST(SocketAddressTest, WritesAnIPv6AddressInItsOneCanonicalSpelling) {
    struct Case {
        const char* read;
        const char* written;
    };
    const Case cases[] = {
        {"::1", "::1"},
        {"0:0::1", "::1"},
        {"0000::0001", "::1"},
        {"0:0:0:0:0:0:0:1", "::1"},
        {"::", "::"},
        {"2001:DB8::A", "2001:db8::a"},
        {"2001:0db8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1"},
        // A lone zero group stays a "0"; of two equal runs, the first is cut.
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {"1::", "1::"},
        {"fe80::1:0:0:0", "fe80::1:0:0:0"},
        {"fe80:0:1:0:0:0:0:1", "fe80:0:1::1"},
        {"::2:3", "::2:3"},
        {"::ffff:7F00:1", "::ffff:127.0.0.1"},
        {"127.0.0.1", "127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.read);
        const std::optional<SocketAddress> address = SocketAddress::numeric(c.read, 1);
        ASSERT_TRUE(address);
        EXPECT_EQ(address->hostText(), c.written);
    }
}

// Without a family asked for, a name reaches its IPv4 address as it always
// did; a family asked for is the only one taken.
TEST(SocketAddressTest, ResolvesToTheFamilyAskedForAndToIPv4First) {
    EXPECT_EQ(SocketAddress::resolve("127.0.0.1", 5, AF_UNSPEC).family(), AF_INET);
    EXPECT_EQ(SocketAddress::resolve("::1", 5, AF_UNSPEC).family(), AF_INET6);
    EXPECT_EQ(SocketAddress::resolve("::1", 5, AF_INET6).port(), 5);
    EXPECT_EQ(SocketAddress::resolve("localhost", 5, AF_UNSPEC).family(), AF_INET);
    for (const auto& [host, family] : {std::pair{"::1", AF_INET}, std::pair{"127.0.0.1", AF_INET6}}) {
        try {
            SocketAddress::resolve(host, 5, family);
            ADD_FAILURE() << host << " resolved in the other family";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.message(), std::string("Could not resolve hostname ") + host);
            EXPECT_NE(failure.reason(), "");
        }
    }
}

// A client socket made before its peer's family was known is made again
// under the same descriptor number, and then carries bytes.
TEST(ConnectionTest, ChangesFamilyUnderTheSameDescriptor) {
    LoopbackPair pair;
    try {
        pair.listener.open(AF_INET6);
        pair.listener.bind(*SocketAddress::numeric("::1", 0, AF_INET6), "bind");
    } catch (const Failure& failure) {
        if (failure.error() == EAFNOSUPPORT || failure.error() == EADDRNOTAVAIL)
            GTEST_SKIP() << "::1: " << failure.reason();
        FAIL() << failure.message() << ": " << failure.reason();
    }
    pair.listener.listen(1);
    pair.client.open(AF_INET);
    const int descriptor = pair.client.descriptor();
    EXPECT_EQ(pair.client.family(), AF_INET);
    pair.client.changeFamily(AF_INET6);
    EXPECT_EQ(pair.client.descriptor(), descriptor);
    EXPECT_EQ(pair.client.family(), AF_INET6);

    EXPECT_FALSE(pair.listener.readableNow()) << "no connection waits yet";
    pair.client.connect(pair.listener.localAddress(), "connect");
    // The connection reaches the queue when the handshake's last segment
    // does, which a loaded machine may deliver after connect returns.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pair.listener.readableNow() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(pair.listener.readableNow()) << "the connection waits in the queue";
    pair.listener.accept(pair.accepted);
    EXPECT_EQ(pair.accepted.family(), AF_INET6);
    pair.client.writeExact("x", 1);
    char byte = 0;
    pair.accepted.readExact(&byte, 1);
    EXPECT_EQ(byte, 'x');
}

TEST(ConnectionTest, AReadPastItsDeadlineFailsWithTheTimeoutInTheFailure) {
    LoopbackPair pair;
    pair.connect();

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

// A connected pair on 127.0.0.1 whose accepted end keeps a message pace of
// 4 KiB in each window of 200 ms, and an idle limit of 200 ms.
void connectPaced(LoopbackPair& pair) {
    pair.connect();
    pair.accepted.setMessagePace({std::chrono::milliseconds(200), 4096, std::chrono::milliseconds(200)});
}

// The failure of work, which must fail.
Failure failureOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const Failure& failure) {
        return failure;
    }
    return Failure("no failure");
}

// Each bound of the pace ends its read or write with its own reason: no
// first byte within the idle limit, a message that began and then moved
// too little in a window, a write to a peer that has stopped reading.
TEST(ConnectionTest, EachBoundOfTheMessagePaceEndsItsReadOrWriteWithItsReason) {
    struct Case {
        const char* name;
        std::function<void(LoopbackPair&)> run;
        const char* message;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"no message begins",
         [](LoopbackPair& pair) {
             char byte;
             pair.accepted.readExact(&byte, 1);
         },
         "TCP: Could not read from socket.", kReadTimedOut},
        {"a message begins and stalls",
         [](LoopbackPair& pair) {
             pair.client.writeExact("ab", 2);
             char bytes[16];
             pair.accepted.readExact(bytes, sizeof bytes);
         },
         "TCP: Could not read from socket.", kTooSlow},
        {"a reply nobody reads",
         [](LoopbackPair& pair) {
             const std::string reply(64 << 20, 'r');
             pair.accepted.writeExact(reply.data(), reply.size());
         },
         "TCP: Could not write to socket.", kTooSlow},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPair pair;
        connectPaced(pair);
        const Failure failure = failureOf([&] { c.run(pair); });
        EXPECT_EQ(failure.message(), c.message);
        EXPECT_EQ(failure.error(), ETIMEDOUT);
        EXPECT_EQ(failure.reason(), c.reason);
    }
}

// A message that keeps the pace is not ended however long it takes, and the
// idle limit does not count while it moves.
TEST(ConnectionTest, AMessageThatKeepsThePaceIsReadWholePastTheIdleLimit) {
    LoopbackPair pair;
    connectPaced(pair);
    std::thread sender([&] {
        const std::string piece(2048, 'p');
        for (int i = 0; i < 20; ++i) {
            pair.client.writeExact(piece.data(), piece.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::string message(20 * 2048, '\0');
    EXPECT_NO_THROW(pair.accepted.readExact(message.data(), message.size()));
    sender.join();
    EXPECT_EQ(message, std::string(20 * 2048, 'p'));
}

}  // namespace
