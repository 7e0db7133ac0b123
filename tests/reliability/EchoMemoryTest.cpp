// SPDX-License-Identifier: MIT
// What a large echo costs the server in resident memory: before, at the peak
// while it is served, and after its session is over. The reply is the whole
// message behind "You said: ", so the server must hold the message once and
// may build the reply beside it, but nothing more; once the reply is out the
// memory must go back to the system. Under message-memory-limit, echoes that
// would not fit together wait for each other, and one that could never fit
// ends its session.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CommandWords.h"
#include "LogLines.h"
#include "PeerStages.h"
#include "Report.h"
#include "ServerProcess.h"

namespace {

using namespace reliability;

constexpr long kMiB = 1024;  // in KiB
// Buffers of the channel, the allocator's rounding, a page table or two.
constexpr long kSlackKiB = 16 * kMiB;

long residentKiB(ServerProcess& server) { return server.process().residentKiB(); }

// Starts the peak (VmHWM) afresh from the resident memory of now.
bool resetPeak(ServerProcess& server) {
    std::ofstream clearRefs("/proc/" + std::to_string(server.process().pid()) + "/clear_refs");
    clearRefs << "5";
    clearRefs.flush();
    return static_cast<bool>(clearRefs);
}

// Resident memory once it has stopped falling, or the limit has passed.
long settledResidentKiB(ServerProcess& server, Millis limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    long last = residentKiB(server);
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(100ms);
        const long now = residentKiB(server);
        if (now >= last) return now;
        last = now;
    }
    return last;
}

// A body of a message of n bytes, and what its echo holds: the request and
// the reply beside it.
long long bodyOf(long long n) { return (n / 16 + 1) * 16; }
long long echoCostOf(long long n) { return 2 * bodyOf(n) + 10; }

// A server whose sessions may hold this many bytes for messages at once.
std::unique_ptr<ServerProcess> serverWithBudget(long long bytes) {
    auto dir = std::make_shared<WorkDir>();
    dir->setFurtherEntries("message-memory-limit = " + std::to_string(bytes) + "\n");
    return std::make_unique<ServerProcess>(dir);
}

}  // namespace

TEST(EchoMemory, AnEchoCostsAtMostTwiceTheMessageAndIsGivenBackAfterwards) {
    if (!kResidentMemoryMeaningful) GTEST_SKIP() << "the sanitizer's allocator holds freed memory back";
    ServerProcess server;
    ASSERT_TRUE(server.ready());
    const long idle = settledResidentKiB(server, 2s);

    // Twice a size below the allocator's largest threshold for mapping blocks
    // on their own: the second echo finds the heap grown by the first.
    for (long messageMiB : {24L, 24L, 64L, 256L}) {
        SCOPED_TRACE(std::to_string(messageMiB) + " MiB");
        auto peer = inSession(server.port());
        const long before = settledResidentKiB(server, 2s);
        ASSERT_TRUE(resetPeak(server));

        const std::string message(static_cast<std::size_t>(messageMiB) << 20, 'e');
        std::string reply;
        ASSERT_NO_THROW(reply = peer->request(message));
        EXPECT_EQ(reply.size(), message.size() + 10);
        EXPECT_EQ(reply.compare(0, sizeof kEchoPrefix - 1, kEchoPrefix), 0);
        const long inSession = settledResidentKiB(server, 2s);
        EXPECT_EQ(peer->request(kExitCommand), kOkReply);
        EXPECT_TRUE(peer->closedByServer(bounded(30s)));
        const long after = settledResidentKiB(server, 2s);
        const long peak = server.process().peakResidentKiB();

        printLine("[figures] echo of " + std::to_string(messageMiB) + " MiB: server resident before " +
                  std::to_string(before / kMiB) + " MiB, peak " + std::to_string(peak / kMiB) +
                  " MiB, after the reply " + std::to_string(inSession / kMiB) + " MiB, after the session " +
                  std::to_string(after / kMiB) + " MiB");
        EXPECT_LE(peak - before, 2 * messageMiB * kMiB + kSlackKiB)
            << "more than twice the message while served";
        // Measured from idle, so that what one echo keeps adds up over several.
        EXPECT_LE(inSession - idle, kSlackKiB) << "the message was not given back after its reply";
        EXPECT_LE(after - idle, kSlackKiB) << "the message was not given back after the session";
    }
    server.interrupt(bounded(10s));
    EXPECT_EQ(server.errors(), "");
}

// Three clients echo at once under a budget that holds one of the echoes: all
// three are answered, one after the other, and the server never holds more
// than the budget. Without it the three would be held side by side.
TEST(EchoMemory, EchoesThatDoNotFitTogetherWaitForEachOtherUnderTheBudget) {
    if (!kResidentMemoryMeaningful) GTEST_SKIP() << "the sanitizer's allocator holds freed memory back";
    const long long messageBytes = 96LL << 20;
    const long long budget = echoCostOf(messageBytes) + (1 << 20);
    auto server = serverWithBudget(budget);
    ASSERT_TRUE(server->ready());

    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 3; ++i) peers.push_back(inSession(server->port()));
    const long before = settledResidentKiB(*server, 2s);
    ASSERT_TRUE(resetPeak(*server));

    const std::string message(static_cast<std::size_t>(messageBytes), 'b');
    std::vector<std::string> replies(peers.size());
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < peers.size(); ++i) {
        senders.emplace_back([&, i] {
            try {
                replies[i] = peers[i]->request(message);
            } catch (const SocketException& error) {
                replies[i] = error.getMessage();
            }
        });
    }
    for (std::thread& sender : senders) sender.join();
    const long peak = server->process().peakResidentKiB();

    for (std::size_t i = 0; i < peers.size(); ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        EXPECT_EQ(replies[i].size(), message.size() + 10) << replies[i].substr(0, 100);
        EXPECT_EQ(replies[i].compare(0, sizeof kEchoPrefix - 1, kEchoPrefix), 0);
        EXPECT_EQ(peers[i]->request(kExitCommand), kOkReply);
    }
    printLine("[figures] three echoes of " + std::to_string(messageBytes >> 20) +
              " MiB at once under a budget of " + std::to_string(budget >> 20) +
              " MiB: server resident before " + std::to_string(before / kMiB) + " MiB, peak " +
              std::to_string(peak / kMiB) + " MiB");
    EXPECT_LE(peak - before, budget / 1024 + kSlackKiB) << "the server held more than its budget";
    server->interrupt(bounded(10s));
    EXPECT_EQ(server->errors(), "");
}

// A message whose echo is larger than the whole budget ends its session with
// the line of a message too large to hold, and the server goes on; a "test"
// payload is counted, not held, so one larger than the budget is answered.
TEST(EchoMemory, AMessageThatCouldNeverFitEndsItsSessionAndTestPayloadsTakeNothing) {
    const long long budget = 64LL << 20;
    auto server = serverWithBudget(budget);
    ASSERT_TRUE(server->ready());

    {
        auto peer = inSession(server->port());
        peer->send(kTestCommand);
        peer->send(std::string(static_cast<std::size_t>(budget + (budget >> 1)), 't'));
        EXPECT_EQ(peer->receive(), kAckReply);
        EXPECT_EQ(peer->request(kExitCommand), kOkReply);
    }
    {
        auto peer = inSession(server->port());
        const std::string tooLarge(static_cast<std::size_t>(budget / 2), 'x');  // its echo is twice that
        try {
            peer->send(tooLarge);
            peer->receive();
            ADD_FAILURE() << "the server answered a message whose echo could never fit";
        } catch (const SocketException&) {
            // The server ended the session without reading the body.
        }
        EXPECT_TRUE(peer->closedByServer(bounded(30s)));
    }
    std::vector<std::string> seen;
    EXPECT_TRUE(server->readUntil("TCP: Message too large to hold.", seen, bounded(30s)));
    EXPECT_TRUE(server->readUntil(loglines::kClosedUnexpectedly, seen, bounded(10s)));

    auto next = inSession(server->port());
    const std::string fits(static_cast<std::size_t>(budget / 4), 'f');
    EXPECT_EQ(next->request(fits).size(), fits.size() + 10);
    EXPECT_EQ(next->request(kExitCommand), kOkReply);
    server->interrupt(bounded(10s));
    EXPECT_EQ(server->errors(), "");
}
