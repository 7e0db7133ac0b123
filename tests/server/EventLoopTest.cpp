// SPDX-License-Identifier: MIT
// The loop's timers and the work other threads post to it: the order in
// which they run, a turn that always ends, and work that outlives the loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "Bounds.h"
#include "EventLoop.h"

namespace {

using namespace std::chrono_literals;
using Clock = EventLoop::Clock;

// Turns until done says so, or the bound passes (a timer ends the last wait).
bool turnUntil(EventLoop& loop, const std::function<bool()>& done) {
    const Clock::time_point until = Clock::now() + testsupport::bounded(30s);
    const EventLoop::TimerId bound = loop.runAt(until, [] {});
    while (!done() && Clock::now() < until) loop.runOnce();
    // If done came true early, the bound is still set; cancelling it keeps it from waking a later
    // turn of the same loop.
    loop.cancel(bound);
    // Asked again rather than assumed, so work finished by the very last turn still counts after
    // the bound has passed.
    return done();
}

TEST(EventLoopTest, TimersRunInTheOrderOfTheirMomentsAndThoseOfOneMomentInTheOrderSet) {
    EventLoop loop;
    std::vector<int> ran;
    const Clock::time_point now = Clock::now();
    loop.runAt(now + 30ms, [&] { ran.push_back(4); });
    loop.runAt(now, [&] { ran.push_back(1); });
    // Due between 2 and 3, so a cancel that failed would show as 1, 2, -1, 3 when the size reaches
    // four.
    const EventLoop::TimerId cancelled = loop.runAt(now + 10ms, [&] { ran.push_back(-1); });
    loop.runAt(now, [&] { ran.push_back(2); });
    loop.runAt(now + 20ms, [&] { ran.push_back(3); });
    loop.cancel(cancelled);
    loop.cancel(0);
    ASSERT_TRUE(turnUntil(loop, [&] { return ran.size() >= 4; }));
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
}

TEST(EventLoopTest, ATimerSetByATimerForAMomentPastRunsOnTheNextTurn) {
    EventLoop loop;
    int outer = 0, inner = 0;
    loop.runAt(Clock::now(), [&] {
        ++outer;
        // Already due when set: a turn that ran timers until none was due would run it at once,
        // and one that kept setting itself again would hold the turn forever.
        loop.runAt(Clock::now() - 1s, [&] { ++inner; });
    });
    loop.runOnce();
    EXPECT_EQ(outer, 1);
    EXPECT_EQ(inner, 0) << "a turn must end";
    loop.runOnce();
    EXPECT_EQ(inner, 1);
}

TEST(EventLoopTest, WorkPostedFromOtherThreadsRunsOnTheLoopsThreadInTheOrderPosted) {
    EventLoop loop;
    constexpr int kThreads = 4, kPosts = 500;
    const std::thread::id loopThread = std::this_thread::get_id();
    // The number each thread's next work should carry. Order is checked per thread, not between
    // threads. These plain ints need no lock as long as the work runs on the loop's thread alone.
    std::vector<int> next(kThreads, 0);
    int done = 0, outOfOrder = 0, elsewhere = 0;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&, t, poster = loop.poster()] {
            for (int i = 0; i < kPosts; ++i)
                poster.post([&, t, i] {
                    if (next[static_cast<std::size_t>(t)]++ != i) ++outOfOrder;
                    if (std::this_thread::get_id() != loopThread) ++elsewhere;
                    ++done;
                });
        });
    // Expected rather than asserted, because returning before the joins would destroy joinable
    // threads and end the process.
    EXPECT_TRUE(turnUntil(loop, [&] { return done == kThreads * kPosts; }));
    for (std::thread& poster : posters) poster.join();
    EXPECT_EQ(outOfOrder, 0);
    EXPECT_EQ(elsewhere, 0);
}

TEST(EventLoopTest, WorkPostedAfterTheLoopHasGoneIsDroppedUnrun) {
    auto held = std::make_shared<int>(0);
    std::optional<EventLoop::Poster> poster;
    {
        EventLoop loop;
        poster = loop.poster();
        poster->post([held] { ++*held; });  // queued, never run
    }
    // The queued closure held the second reference, so a count of one shows it was destroyed, not
    // merely left unrun.
    EXPECT_EQ(held.use_count(), 1) << "work left in the queue goes with the loop";
    poster->post([held] { ++*held; });
    EXPECT_EQ(*held, 0);
    EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
