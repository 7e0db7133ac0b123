// SPDX-License-Identifier: MIT
// The replay record's set of digests: every digest put in is found, in the
// bulk, in the tail and after any number of merges of the tail, and no other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "DigestSet.h"

namespace {

std::vector<Digest16> randomDigests(std::size_t count, unsigned seed) {
    std::mt19937_64 random(seed);
    std::vector<Digest16> digests(count);
    for (Digest16& digest : digests) digest = Digest16{random(), random()};
    return digests;
}

TEST(DigestSetTest, EveryDigestPutInIsFoundAndNoOther) {
    struct Case {
        const char* what;
        std::size_t bulk;
        std::size_t added;
    };
    const std::vector<Case> cases = {
        {"empty", 0, 0},
        {"bulk only", 10'000, 0},
        {"added one by one, within one tail", 0, DigestSet::kTailSize - 1},
        {"added one by one, through several merges", 0, 3 * DigestSet::kTailSize + 17},
        {"bulk, then merges", 50'000, 2 * DigestSet::kTailSize + 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<Digest16> bulk = randomDigests(c.bulk, 1);
        const std::vector<Digest16> added = randomDigests(c.added, 2);
        DigestSet set;
        set.reserve(bulk.size());
        Digest16* slots = set.bulkSlots(2 * bulk.size());
        std::copy(bulk.begin(), bulk.end(), slots);
        std::copy(bulk.begin(), bulk.end(), slots + bulk.size());  // duplicates are dropped
        set.finishBulk(3);
        for (const Digest16& digest : added) {
            ASSERT_FALSE(set.contains(digest));
            set.insert(digest);
        }
        EXPECT_EQ(set.size(), bulk.size() + added.size());
        for (const Digest16& digest : bulk) ASSERT_TRUE(set.contains(digest));
        for (const Digest16& digest : added) ASSERT_TRUE(set.contains(digest));
        for (const Digest16& digest : randomDigests(1000, 3)) EXPECT_FALSE(set.contains(digest));
        // Digests that differ from one put in by one bit are others.
        for (std::size_t i = 0; i < added.size(); i += 97) {
            EXPECT_FALSE(set.contains(Digest16{added[i].high, added[i].low ^ 1}));
            EXPECT_FALSE(set.contains(Digest16{added[i].high ^ (1ull << 63), added[i].low}));
        }
    }
}

}  // namespace
