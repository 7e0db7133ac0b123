// SPDX-License-Identifier: MIT
// The server's budget for messages: shares in the order they were asked for,
// each only once it fits, every one given back when it goes, and a share
// larger than the whole budget refused at once instead of waited for.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "Bounds.h"
#include "MessageBudget.h"
#include "TCPSocket.h"

namespace {

using namespace testsupport;

// Polls, within the bound, until so many sessions wait for their share.
bool untilWaiting(const MessageBudget& budget, std::uint64_t count) {
    const auto until = std::chrono::steady_clock::now() + bounded(10s);
    while (budget.waiting() != count) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace

TEST(MessageBudget, SharesComeInTheOrderAskedAndOnlyOnceTheyFit) {
    MessageBudget budget(100);
    std::optional<MessageBudget::Share> first = budget.take(70);
    ASSERT_TRUE(first);
    EXPECT_EQ(budget.held(), 70u);

    // Each thread looks at what the budget holds once its own share is
    // granted. No share is given back before both are joined, so that tells
    // which shares the budget had granted before it, whichever thread runs
    // on first.
    std::atomic<int> grantedSoFar{0};
    std::vector<std::uint64_t> heldOnceGranted(2);
    std::vector<MessageBudget::Share> kept(2);
    auto ask = [&](int who, std::uint64_t bytes) {
        return std::thread([&, who, bytes] {
            std::optional<MessageBudget::Share> share = budget.take(bytes);
            heldOnceGranted[who] = budget.held();
            ++grantedSoFar;
            if (share) kept[who] = std::move(*share);
        });
    };
    std::thread large = ask(0, 80);
    const bool largeWaits = untilWaiting(budget, 1);
    // Would fit beside the first share, but comes after the large one.
    std::thread small = ask(1, 10);
    const bool bothWait = untilWaiting(budget, 2);
    EXPECT_EQ(grantedSoFar, 0) << "a share was granted before there was room in turn";
    first.reset();  // gives the 70 bytes back
    large.join();
    small.join();
    EXPECT_TRUE(largeWaits);
    EXPECT_TRUE(bothWait);
    EXPECT_EQ(heldOnceGranted[1], 90u) << "the small share came before the large one, or not beside it";
    EXPECT_EQ(budget.held(), 90u);
    kept.clear();
    EXPECT_EQ(budget.held(), 0u);
}

TEST(MessageBudget, AShareLargerThanTheWholeBudgetIsRefusedAtOnce) {
    MessageBudget budget(100);
    std::optional<MessageBudget::Share> held = budget.take(100);
    ASSERT_TRUE(held);
    EXPECT_FALSE(budget.take(101)) << "refused without waiting, though the budget is full";
    EXPECT_EQ(budget.waiting(), 0u);

    // A moved share is given back once, by its last owner.
    MessageBudget::Share moved = std::move(*held);
    held.reset();
    EXPECT_EQ(budget.held(), 100u);
    moved = MessageBudget::Share();
    EXPECT_EQ(budget.held(), 0u);
}

TEST(MessageBudget, TheDefaultHoldsAnEchoOfTheLargestMessage) {
    const std::uint64_t largest = echoCost(TCPSocket::kMaxBodyLength);
    EXPECT_EQ(largest, 2ULL * 2147483632ULL + 10) << "the request and the reply beside it";
    EXPECT_GE(defaultMessageMemoryLimit(), largest);
    EXPECT_EQ(messageBudget().limit(), defaultMessageMemoryLimit());
}

// A session that stops waiting, because its client has gone or its wait ran
// out, leaves the line: the one behind it is served once its share fits, and
// nothing stays held for the one that left.
TEST(MessageBudget, AWaitThatIsAbandonedOrRunsOutLeavesTheLineToTheNext) {
    struct Case {
        const char* name;
        bool clientLeaves;
        Millis waitsAtMost;  // 0 for no bound
        MessageBudget::Refusal refusal;
    };
    const std::vector<Case> cases = {
        {"the client has gone", true, 0ms, MessageBudget::Refusal::abandoned},
        {"the wait ran out", false, 300ms, MessageBudget::Refusal::ranOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> clientGone{false};
        MessageBudget::Wait wait;
        if (c.waitsAtMost.count() > 0) wait.until = std::chrono::steady_clock::now() + c.waitsAtMost;
        if (c.clientLeaves) wait.abandoned = [&] { return clientGone.load(); };
        MessageBudget budget(100);
        std::optional<MessageBudget::Share> held = budget.take(60);
        ASSERT_TRUE(held);
        std::variant<MessageBudget::Share, MessageBudget::Refusal> left = MessageBudget::Refusal::neverFits;
        std::thread leaving([&] { left = budget.take(50, wait); });
        EXPECT_TRUE(untilWaiting(budget, 1));
        std::optional<MessageBudget::Share> behind;
        std::thread next([&] { behind = budget.take(40); });
        // A wait that runs out may do so before the next is in line.
        if (c.clientLeaves) {
            EXPECT_TRUE(untilWaiting(budget, 2));
            clientGone = true;
        }
        leaving.join();
        next.join();
        ASSERT_TRUE(std::holds_alternative<MessageBudget::Refusal>(left));
        EXPECT_EQ(std::get<MessageBudget::Refusal>(left), c.refusal);
        ASSERT_TRUE(behind) << "the one behind was never served";
        EXPECT_EQ(budget.held(), 100u);
        EXPECT_EQ(budget.waiting(), 0u);
    }
}
