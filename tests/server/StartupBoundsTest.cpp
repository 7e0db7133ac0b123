// SPDX-License-Identifier: MIT
// The bounds on unfinished key exchanges: per source address, and in all
// with the chance of a drop rising from the start mark to the full one.
#include <gtest/gtest.h>

#include <vector>

#include "SocketAddress.h"
#include "StartupBounds.h"

namespace {

using Verdict = StartupBounds::Verdict;
const SourceKey kOne(*securesocket::SocketAddress::numeric("192.0.2.1", 0));
const SourceKey kOther(*securesocket::SocketAddress::numeric("2001:db8::1", 0));

TEST(StartupBounds, OneSourceIsHeldAtItsBoundWhileOthersStillGetIn) {
    StartupBounds bounds(StartupLimits{100, 30, 1000}, 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bounds.admit(kOne, 99), Verdict::admitted);
    EXPECT_EQ(bounds.admit(kOne, 99), Verdict::tooManyFromSource);
    EXPECT_EQ(bounds.admit(kOther, 99), Verdict::admitted);
    bounds.release(kOne);
    EXPECT_EQ(bounds.admit(kOne, 99), Verdict::admitted) << "a finished exchange gives its place back";
    EXPECT_EQ(bounds.unfinished(), 4);
}

TEST(StartupBounds, TheChanceOfADropRisesFromTheRateAtTheStartMarkToAllAtTheFullMark) {
    struct Case {
        StartupLimits limits;
        int unfinished;
        int percent;
    };
    const std::vector<Case> cases = {
        {{10, 30, 20}, 0, 0},   {{10, 30, 20}, 9, 0},   {{10, 30, 20}, 10, 30},
        {{10, 30, 20}, 15, 65}, {{10, 30, 20}, 19, 93}, {{10, 30, 20}, 20, 100},
        {{5, 100, 5}, 4, 0},    {{5, 100, 5}, 5, 100},  {{100, 30, 1000}, 99, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.unfinished) + " unfinished");
        StartupBounds bounds(c.limits, 1 << 20);
        for (int i = 0; i < c.unfinished; ++i) ASSERT_EQ(bounds.admit(kOne, 99), Verdict::admitted);
        EXPECT_EQ(bounds.dropPercent(), c.percent);
        // A draw below the chance drops, one at it or above gets in.
        if (c.percent > 0) {
            EXPECT_EQ(bounds.admit(kOther, c.percent - 1), Verdict::tooMany);
        }
        if (c.percent < 100) {
            EXPECT_EQ(bounds.admit(kOther, c.percent), Verdict::admitted);
        }
    }
}

}  // namespace
