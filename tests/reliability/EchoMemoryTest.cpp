// SPDX-License-Identifier: MIT
// What a large echo costs the server in resident memory: before, at the peak
// while it is served, and after its session is over. The reply is the whole
// message behind "You said: ", so the server must hold the message once and
// may build the reply beside it, but nothing more; once the reply is out the
// memory must go back to the system.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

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
        EXPECT_EQ(reply.compare(0, 10, "You said: "), 0);
        const long inSession = settledResidentKiB(server, 2s);
        EXPECT_EQ(peer->request("exit"), "OK");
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
