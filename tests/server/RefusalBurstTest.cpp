// SPDX-License-Identifier: MIT
// Burst lines: one when refusals of a cause begin, one with the count when a
// quiet second has passed, never one per refusal.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "CapturedStdout.h"
#include "RefusalBurst.h"

namespace {

using std::chrono::milliseconds;
const RefusalBurst::Clock::time_point kStart{};

const std::string kBegins = "TCP: Refusing connections: too many unfinished key exchanges\n";
std::string ends(int count) {
    return "TCP: Refused " + std::to_string(count) + " connections: too many unfinished key exchanges\n";
}

TEST(RefusalBurstTest, RefusalsLessThanASecondApartAreOneBurstOfTwoLines) {
    CapturedStdout output;
    RefusalBurst burst("too many unfinished key exchanges");
    for (int i = 0; i < 1000; ++i) burst.refused(kStart + milliseconds(i * 999));
    burst.tick(kStart + milliseconds(999 * 999 + 998));
    EXPECT_TRUE(burst.open());
    burst.tick(kStart + milliseconds(999 * 999 + 1000));
    EXPECT_FALSE(burst.open());
    EXPECT_EQ(output.finish(), kBegins + ends(1000));
}

TEST(RefusalBurstTest, ARefusalAfterAQuietSecondEndsTheOldBurstAndOpensANewOne) {
    CapturedStdout output;
    RefusalBurst burst("too many unfinished key exchanges");
    burst.refused(kStart);
    burst.refused(kStart + milliseconds(10));
    EXPECT_EQ(burst.endsAt(), kStart + milliseconds(1010));
    burst.refused(kStart + milliseconds(1010));  // no tick came in between
    burst.tick(kStart + milliseconds(5000));
    burst.tick(kStart + milliseconds(9000));
    EXPECT_EQ(output.finish(), kBegins + ends(2) + kBegins + ends(1));
}

}  // namespace
