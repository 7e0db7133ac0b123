// SPDX-License-Identifier: MIT
// Refusals of one cause that come less than a second apart are one burst: a
// line when it begins and a line with its count when it ends, never a line
// per connection, so that a flood cannot flood the log as well.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "EventLoop.h"

class RefusalBurst {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kQuietGap{1000};

    // cause completes "TCP: Refusing connections: " and "TCP: Refused N
    // connections: ", for instance "too many unfinished key exchanges".
    explicit RefusalBurst(std::string cause);
    RefusalBurst(const RefusalBurst&) = delete;
    RefusalBurst& operator=(const RefusalBurst&) = delete;

    // Counts one refusal; the first of a burst logs the line that opens it,
    // and true says that this one was the first.
    bool refused(Clock::time_point now = Clock::now());
    // Ends the burst, with its count, once a quiet gap has passed since the
    // last refusal. Call it now and then (the loop does on every pass); a
    // refusal also ends a burst that went quiet before it opens the next.
    void tick(Clock::time_point now = Clock::now());
    // Ends an open burst with its count at once: a server that stops does
    // not wait out the quiet gap, and its log still says how many it refused.
    void finish();
    // When tick has work next, for a loop that sleeps until then.
    bool open() const;
    Clock::time_point endsAt() const;

private:
    void endBurst();

    const std::string cause;
    mutable std::mutex lock;
    long long count = 0;
    Clock::time_point lastRefusal{};
};

// A burst on a loop, whose end a timer of the loop says: nothing else need
// look at it between refusals. For the loop's thread only.
class TimedBurst {
public:
    TimedBurst(EventLoop& loop, std::string cause);
    ~TimedBurst();
    TimedBurst(const TimedBurst&) = delete;
    TimedBurst& operator=(const TimedBurst&) = delete;

    // True for the first refusal of a burst.
    bool refused(RefusalBurst::Clock::time_point now = RefusalBurst::Clock::now());
    void finish();

private:
    void quietGapCame();

    EventLoop& loop;
    RefusalBurst burst;
    EventLoop::TimerId timer = 0;
};
