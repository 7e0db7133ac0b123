// SPDX-License-Identifier: MIT
// The one conversion of a deadline into the milliseconds poll and epoll_wait
// take.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>

namespace securesocket {

// Whole milliseconds until deadline, rounded up and 0 once it has passed: a
// wait rounded down would wake just before the deadline and spin until it
// has passed, so a wait never ends before its deadline.
inline int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
}

}  // namespace securesocket
