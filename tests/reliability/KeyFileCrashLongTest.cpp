// SPDX-License-Identifier: MIT
// The key-file crash loop at length: finer delay steps over several rounds,
// and kills at many short delays after each key file appears.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "KeyFileCrash.h"

namespace {

using namespace reliability;
using Micros = std::chrono::microseconds;

std::vector<Micros> everyFewMicroseconds(int count, int step) {
    std::vector<Micros> delays;
    for (int i = 0; i < count; ++i) delays.push_back(Micros(i * step));
    return delays;
}

}  // namespace

TEST(KeyFileCrashLoop, FirstStartKilledAtThousandsOfMoments) {
    // Beside other tests a start takes longer than it needs, and a sweep as
    // long as that only kills more servers that are already up, one restart
    // after each. The span is bounded by three times the start's CPU time,
    // which load does not stretch, about what a quiet start takes (the rest
    // of it is spawning, the file syncs and the polls for the listening
    // socket); the file triggers catch the last stages however late they come.
    const StartTimes times = measureFirstStartTimes(9);
    const Micros start = std::min(times.wall, times.cpu * 3);
    ASSERT_GT(start.count(), 0) << "the server never came up";

    // Every kill is followed by a full restart, which the sanitizers slow most.
    const int rounds = kSlowdown > 1 ? 1 : 3;
    CrashPlan plan;
    plan.add(delaySweep(start * 3 / 2, scaled(400)), rounds);
    plan.add(fileTriggers(everyFewMicroseconds(scaled(40), 10)), rounds);
    expectCrashSafe("first start, long loop", runCrashPlan(plan));
}

TEST(KeyFileCrashLoop, TwoHundredStartsInPairsOfEachProgramShareOnePair) {
    expectOnePairShared("servers started in pairs, long loop", startTogether(Program::server, scaled(100)));
    expectOnePairShared("clients started in pairs, long loop", startTogether(Program::client, scaled(100)));
}
