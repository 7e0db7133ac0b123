// SPDX-License-Identifier: MIT
// The TLS session channel on a real connection on 127.0.0.1: the body
// admission hears a message's length once, before its payload is read, and
// its failures are the socket's own.
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include "Bounds.h"
#include "Failure.h"
#include "Loopback.h"
#include "Peer.h"
#include "SessionChannel.h"
#include "TlsChannel.h"
#include "TlsContext.h"
#include "TlsHandshake.h"
#include "TlsIdentity.h"

using namespace testsupport;

namespace {

struct Contexts {
    securesocket::TlsIdentity serverIdentity = securesocket::TlsIdentity::generate();
    securesocket::TlsIdentity clientIdentity = securesocket::TlsIdentity::generate();
    securesocket::TlsContext server{securesocket::TlsRole::server, serverIdentity};
    securesocket::TlsContext client{securesocket::TlsRole::client, clientIdentity};
};

// Both ends of one connection, each with its TLS session channel. The
// client is done first; its last flight goes out with its first message,
// and only then can the server's handshake end (serverReady).
struct TlsLink {
    // bareClient: the client's end stays the bare TLS channel, so that a test
    // can put bytes of its choosing between its records.
    explicit TlsLink(bool bareClient = false) {
        const int port = listenOnLoopback(listener, 1);
        clientSocket.create();
        clientSocket.connect("127.0.0.1", port);
        listener.accept(&serverSocket);
        for (TCPSocket* end : {&clientSocket, &serverSocket}) limitWaits(end->getSocket(), bounded(120s));
        serverSide = std::thread([this] {
            try {
                server = handshake(serverSocket, contexts().server);
            } catch (const SocketException&) {
            }
        });
        if (bareClient)
            bare = bareHandshake(clientSocket, contexts().client);
        else
            client = handshake(clientSocket, contexts().client);
    }
    ~TlsLink() {
        closeIfOpen(clientSocket);
        closeIfOpen(serverSocket);
        if (serverSide.joinable()) serverSide.join();
        closeIfOpen(listener);
    }
    bool serverReady() {
        serverSide.join();
        return server != nullptr;
    }

    static Contexts& contexts() {
        static Contexts shared;
        return shared;
    }
    static std::unique_ptr<SessionChannel> handshake(TCPSocket& socket,
                                                     const securesocket::TlsContext& context) {
        securesocket::TlsHandshake machine(context, [](const std::string&) { return std::string(); });
        if (!runTlsHandshake(socket, machine)) return nullptr;
        return tlsSessionChannel(socket, machine.split().channel);
    }

    static std::optional<securesocket::TlsChannel> bareHandshake(TCPSocket& socket,
                                                                 const securesocket::TlsContext& context) {
        securesocket::TlsHandshake machine(context, [](const std::string&) { return std::string(); });
        if (!runTlsHandshake(socket, machine)) return std::nullopt;
        return machine.split().channel;
    }

    TCPSocket listener, serverSocket, clientSocket;
    std::unique_ptr<SessionChannel> server, client;
    std::optional<securesocket::TlsChannel> bare;
    std::thread serverSide;
};

}  // namespace

// The sender gives the second half of the payload only once the receiver's
// admission has been asked: the hook must come while the payload is still
// on its way, and the message then arrives whole.
TEST(SessionChannelTest, TheAdmissionHearsTheLengthOnceBeforeThePayloadIsRead) {
    TlsLink link;
    ASSERT_TRUE(link.client);
    const std::size_t length = 1 << 20;
    const std::string payload(length, 'p');
    std::mutex mutex;
    std::condition_variable admitted;
    std::vector<std::size_t> heard;
    bool restAsked = false;
    bool restGivenBeforeTheHook = false;
    std::thread sender([&] {
        try {
            link.client->sendProduced(length, [&](std::size_t offset, std::size_t) {
                if (offset >= length / 2 && !restAsked) {
                    restAsked = true;
                    std::unique_lock<std::mutex> lock(mutex);
                    if (!admitted.wait_for(lock, bounded(30s), [&] { return !heard.empty(); }))
                        restGivenBeforeTheHook = true;
                }
                return reinterpret_cast<const unsigned char*>(payload.data()) + offset;
            });
        } catch (const SocketException& error) {
            ADD_FAILURE() << error.getMessage();
        }
    });
    if (!link.serverReady()) {
        sender.join();
        FAIL() << "the server's handshake failed";
    }
    std::string message;
    try {
        link.server->receive(message, [&](std::size_t announced) {
            const std::lock_guard<std::mutex> lock(mutex);
            heard.push_back(announced);
            admitted.notify_all();
        });
    } catch (const SocketException& error) {
        ADD_FAILURE() << error.getMessage();
    }
    sender.join();
    EXPECT_FALSE(restGivenBeforeTheHook) << "the admission waited for the payload";
    EXPECT_EQ(heard, std::vector<std::size_t>{length});
    EXPECT_TRUE(message == payload);
}

// A long payload cut short, the peer silent after: the receive ends at once
// with the failure of what came, not after the rest nor the silence's limit.
struct CutShort {
    const char* what;
    // Bytes after the payload's first part; then the connection is closed,
    // or left open and silent.
    std::string after;
    bool closed;
    const char* failure;
};

void PrintTo(const CutShort& cut, std::ostream* out) { *out << cut.what; }

class SessionChannelCutShortTest : public ::testing::TestWithParam<CutShort> {};

TEST_P(SessionChannelCutShortTest, EndsTheReceiveWithItsOwnFailure) {
    const CutShort& cut = GetParam();
    TlsLink link(true);
    ASSERT_TRUE(link.bare);
    securesocket::TlsChannel& tls = *link.bare;
    const std::string piece(4 << 20, 'p');
    tls.beginMessage(64 << 20);
    tls.writePayload(piece.data(), piece.size());
    std::string out(tls.pending());
    tls.sent(out.size());
    out += cut.after;
    std::thread sender([&] {
        try {
            link.clientSocket.writeExact(out.data(), static_cast<int>(out.size()));
        } catch (const SocketException&) {
        }
        if (cut.closed) closeIfOpen(link.clientSocket);
    });
    if (!link.serverReady()) {
        sender.join();
        FAIL() << "the server's handshake failed";
    }
    auto failure = std::async(std::launch::async, [&] {
        try {
            link.server->receiveAndCount();
        } catch (const SocketException& error) {
            return error.getMessage();
        }
        return std::string("no failure");
    });
    const bool endedWhileSilent = failure.wait_for(bounded(30s)) == std::future_status::ready;
    // Past the wait only the end of the stream ends a receive still waiting.
    if (!endedWhileSilent && !cut.closed) closeIfOpen(link.clientSocket);
    const std::string message = failure.get();
    sender.join();
    EXPECT_TRUE(endedWhileSilent) << "the receive waited for the peer";
    EXPECT_EQ(message.rfind(cut.failure, 0), 0u) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, SessionChannelCutShortTest,
    ::testing::Values(
        // Application data whose tag cannot match, the connection left open.
        CutShort{"a_damaged_record", std::string("\x17\x03\x03\x01\x00", 5) + std::string(256, '\x55'), false,
                 "TLS: Could not read a record"},
        CutShort{"the_end_of_the_stream", "", true, "TCP: Could not read from socket."}),
    [](const ::testing::TestParamInfo<CutShort>& info) { return std::string(info.param.what); });

// A message above the limit is refused before a byte of it is asked for,
// with the socket's own failure: no reason, whatever the failure before it
// left, and no write that failed. The channel goes on as if it had not been
// tried.
struct Before {
    const char* what;
    std::optional<securesocket::Failure> failure;
};

void PrintTo(const Before& before, std::ostream* out) { *out << before.what; }

class SessionChannelTooLongTest : public ::testing::TestWithParam<Before> {};

TEST_P(SessionChannelTooLongTest, IsRefusedWithTheFixedMessageAndNoReason) {
    TlsLink link;
    ASSERT_TRUE(link.client);
    if (GetParam().failure) GetParam().failure->report();
    bool asked = false;
    std::string message = "no failure";
    try {
        link.client->sendProduced(static_cast<std::size_t>(TCPSocket::kMaxMessageLength) + 1,
                                  [&](std::size_t, std::size_t) -> const unsigned char* {
                                      asked = true;
                                      return nullptr;
                                  });
    } catch (const SocketException& error) {
        message = error.getMessage();
    }
    EXPECT_EQ(message, "TCP: Message too long.");
    EXPECT_EQ(lastFailureReason(), "");
    EXPECT_FALSE(securesocket::lastFailureWasAWrite());
    EXPECT_FALSE(asked) << "a payload above the limit was asked for";
    // Nothing of it went out: the next message is the peer's first.
    link.client->send("after");
    ASSERT_TRUE(link.serverReady());
    std::string received;
    link.server->receive(received);
    EXPECT_EQ(received, "after");
}

INSTANTIATE_TEST_SUITE_P(
    Earlier, SessionChannelTooLongTest,
    ::testing::Values(
        Before{"nothing", std::nullopt},
        Before{"a_failure_with_a_reason",
               securesocket::Failure("TCP: Could not read from socket.", "Connection reset by peer",
                                     ECONNRESET, securesocket::Failure::Kind::read)},
        Before{"a_failed_write", securesocket::Failure("TCP: Could not write to socket.", "Broken pipe",
                                                       EPIPE, securesocket::Failure::Kind::write)}),
    [](const ::testing::TestParamInfo<Before>& info) { return std::string(info.param.what); });
