// The key-file crash loop at length: finer delay steps over several rounds,
// and kills at many short delays after each key file appears.
#include <string>

#include <gtest/gtest.h>

#include "KeyFileCrash.h"
#include "Report.h"

namespace {

using namespace reliability;
using Micros = std::chrono::microseconds;

void report(const std::string& what, const CrashFigures& figures) {
    printLine("[figures] " + what + ": " + figures.summary());
    for (const auto& problem : figures.problems) ADD_FAILURE() << problem;
    EXPECT_EQ(figures.modeViolations, 0);
}

std::vector<Micros> everyFewMicroseconds(int count, int step) {
    std::vector<Micros> delays;
    for (int i = 0; i < count; ++i) delays.push_back(Micros(i * step));
    return delays;
}

}  // namespace

TEST(KeyFileCrashLoop, FirstStartKilledAtThousandsOfMoments) {
    const Micros start = measureFirstStart(9);
    ASSERT_GT(start.count(), 0) << "the server never came up";
    printLine("[figures] a full first start takes " + std::to_string(start.count()) + " us");

    // Every kill is followed by a full restart, which the sanitizers slow most.
    const int rounds = kSlowdown > 1 ? 1 : 3;
    CrashPlan plan;
    for (int round = 0; round < rounds; ++round)
        for (const KillMoment& moment : delaySweep(start * 3 / 2, scaled(400))) plan.moments.push_back(moment);
    for (int round = 0; round < rounds; ++round)
        for (const KillMoment& moment : fileTriggers(everyFewMicroseconds(scaled(40), 10)))
            plan.moments.push_back(moment);
    report("first start, long loop", runCrashPlan(plan));
}
