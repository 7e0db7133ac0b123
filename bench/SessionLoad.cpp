// SPDX-License-Identifier: MIT
#include "SessionLoad.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

struct Tally {
    // Guards both fields below while client threads run; after the joins they are read without it.
    std::mutex mutex;
    std::vector<Clock::time_point> completions;
    long failures = 0;
};

// The end is tested only between sessions, so one already begun runs past it. An exception
// escaping session would terminate the process.
void clientLoop(const std::function<bool()>& session, Clock::time_point end, Tally& tally) {
    while (Clock::now() < end) {
        const bool ok = session();
        // Taken before locking, so waiting for the mutex doesn't delay the recorded completion.
        const Clock::time_point at = Clock::now();
        std::lock_guard<std::mutex> lock(tally.mutex);
        if (ok)
            tally.completions.push_back(at);
        else
            ++tally.failures;
    }
}

// The cast truncates to whole clock ticks; fractional seconds don't convert implicitly.
Clock::duration toDuration(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

// The limit applies to each blocking call, not to a session's total.
void boundWaits(int descriptor) {
    timeval limit{};
    limit.tv_sec = kWaitLimitSeconds;
    ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

LoadResult runSessionLoad(int clients, double seconds, double warmupSeconds,
                          const std::function<bool()>& session) {
    const Clock::time_point countFrom = Clock::now() + toDuration(warmupSeconds);
    const Clock::time_point end = countFrom + toDuration(seconds);
    Tally tally;
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back(clientLoop, std::cref(session), end, std::ref(tally));
    for (std::thread& thread : threads) thread.join();

    LoadResult result;
    // With warm-up 0.5 and seconds 2, completions at 0.5 up to but excluding 2.5 count.
    for (const Clock::time_point& at : tally.completions)
        if (at >= countFrom && at < end) ++result.sessions;
    result.failures = tally.failures;
    // Divides by the nominal interval, so seconds must be above zero.
    result.rate = static_cast<double>(result.sessions) / seconds;
    return result;
}

}  // namespace bench
