// SPDX-License-Identifier: MIT
#include "RefusalBurst.h"

#include <utility>

#include "Log.h"

// Groups refusals by time under one mutex: a count above zero means a burst is open, and
// lastRefusal dates its newest refusal. Every way of closing a burst goes through endBurst.
RefusalBurst::RefusalBurst(std::string causeText) : cause(std::move(causeText)) {}

void RefusalBurst::refused(Clock::time_point now) {
    std::lock_guard<std::mutex> guard(lock);
    // Sets count back to zero, so the next line opens a new burst: refusals at 0, 900 and 1900 ms
    // make a burst of 2, then another.
    if (count > 0 && now - lastRefusal >= kQuietGap) endBurst();
    if (count == 0) logLine("TCP: Refusing connections: " + cause);
    ++count;
    lastRefusal = now;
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
    // Meaningful only while a burst is open.
    return lastRefusal + kQuietGap;
}

// The caller holds the lock.
void RefusalBurst::endBurst() {
    logLine("TCP: Refused " + std::to_string(count) + " connections: " + cause);
    count = 0;
}
