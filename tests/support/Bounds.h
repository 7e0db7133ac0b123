// SPDX-License-Identifier: MIT
// Bounds on the waits of the tests. Sanitizer builds run several times
// slower: there waits grow and loops shrink. Their allocators also hold freed
// memory back in quarantine, so resident memory says nothing about the
// program's own use of it there.
#pragma once

#include <algorithm>
#include <chrono>

namespace testsupport {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

#ifdef SANITIZED_BUILD
constexpr int kSlowdown = 4;
constexpr bool kResidentMemoryMeaningful = false;
#else
constexpr int kSlowdown = 1;
constexpr bool kResidentMemoryMeaningful = true;
#endif

// A count of iterations scaled down for sanitizer builds, never below 1.
inline int scaled(int count) { return std::max(1, count / kSlowdown); }
// A bound on a wait, scaled up for sanitizer builds.
inline Millis bounded(Millis wait) { return wait * kSlowdown; }

}  // namespace testsupport
