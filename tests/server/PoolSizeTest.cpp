// SPDX-License-Identifier: MIT
// The real server sizes its pools from the cores it may run on: started with
// an affinity mask of one CPU, as taskset starts it, it runs fewer threads
// than started on every CPU this test may use.
#include <gtest/gtest.h>
#include <sched.h>

#include <memory>
#include <thread>

#include "ServerProcess.h"
#include "UsableCores.h"

namespace {

using testsupport::Resources;
using testsupport::ServerProcess;

// An idle server's resources; a child inherits the mask of the thread that
// starts it, so a thread restricted to one CPU starts it as taskset would.
Resources idleServer(bool onOneCpu) {
    Resources idle;
    std::thread starter([&] {
        if (onOneCpu) {
            cpu_set_t all;
            CPU_ZERO(&all);
            if (::sched_getaffinity(0, sizeof all, &all) != 0) return;
            int first = 0;
            while (!CPU_ISSET(first, &all)) ++first;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(first, &one);
            if (::sched_setaffinity(0, sizeof one, &one) != 0) return;
        }
        ServerProcess server;
        if (server.ready()) idle = server.resources();
        server.interrupt(testsupport::bounded(std::chrono::seconds(10)));
    });
    starter.join();
    return idle;
}

TEST(PoolSize, AServerOnOneCpuRunsFewerThreadsThanOneOnMany) {
    // With fewer cores than this the pools are as small on all of them as on one.
    constexpr unsigned kCoresForALargerPool = 8;
    if (securesocket::cores::usableCores() < kCoresForALargerPool)
        GTEST_SKIP() << "fewer than " << kCoresForALargerPool << " usable cores: the pools are the same";
    const Resources many = idleServer(false);
    const Resources one = idleServer(true);
    ASSERT_GT(many.threads, 0) << "the server on every CPU never came up";
    ASSERT_GT(one.threads, 0) << "the server on one CPU never came up";
    EXPECT_LT(one.threads, many.threads);
}

}  // namespace
