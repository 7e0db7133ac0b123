// SPDX-License-Identifier: MIT
#include "RefusalBurst.h"

#include <utility>

#include "Log.h"

RefusalBurst::RefusalBurst(std::string causeText) : cause(std::move(causeText)) {}

bool RefusalBurst::refused(Clock::time_point now) {
    std::lock_guard<std::mutex> guard(lock);
    // After a last refusal at 0 ms, one at 999 ms joins the burst, while one at 1000 ms logs the
    // old count and opens a new burst.
    if (count > 0 && now - lastRefusal >= kQuietGap) endBurst();
    const bool first = count == 0;
    if (first) logLine("TCP: Refusing connections: " + cause);
    ++count;
    lastRefusal = now;
    return first;
}

void RefusalBurst::tick(Clock::time_point now) {
    std::lock_guard<std::mutex> guard(lock);
    if (count > 0 && now - lastRefusal >= kQuietGap) endBurst();
}

void RefusalBurst::finish() {
    std::lock_guard<std::mutex> guard(lock);
    if (count > 0) endBurst();
}

bool RefusalBurst::open() const {
    std::lock_guard<std::mutex> guard(lock);
    return count > 0;
}

RefusalBurst::Clock::time_point RefusalBurst::endsAt() const {
    std::lock_guard<std::mutex> guard(lock);
    // Means something only while a burst is open, since endBurst leaves lastRefusal as it was.
    return lastRefusal + kQuietGap;
}

// The caller holds the lock.
void RefusalBurst::endBurst() {
    logLine("TCP: Refused " + std::to_string(count) + " connections: " + cause);
    // Zero marks that no burst is open, so the next refusal logs an opening line again.
    count = 0;
}

TimedBurst::TimedBurst(EventLoop& loop, std::string cause) : loop(loop), burst(std::move(cause)) {}

// The timer's callback captures this, so it must not outlive the object.
TimedBurst::~TimedBurst() { loop.cancel(timer); }

bool TimedBurst::refused(RefusalBurst::Clock::time_point now) {
    const bool first = burst.refused(now);
    // Later refusals leave a set timer alone; quietGapCame makes up the difference.
    if (timer == 0) timer = loop.runAt(burst.endsAt(), [this] { quietGapCame(); });
    return first;
}

void TimedBurst::finish() {
    loop.cancel(timer);
    timer = 0;
    burst.finish();
}

// Refusals that came since the timer was set move the end further on.
void TimedBurst::quietGapCame() {
    timer = 0;
    burst.tick();
    // With refusals at 0 and 600 ms, the timer due at 1000 finds the burst open and is set again
    // for 1600.
    if (burst.open()) timer = loop.runAt(burst.endsAt(), [this] { quietGapCame(); });
}
