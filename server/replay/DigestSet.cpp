// SPDX-License-Identifier: MIT
#include "DigestSet.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>

namespace {

constexpr std::size_t kIndexSize = 2 * DigestSet::kTailSize;
static_assert((kIndexSize & (kIndexSize - 1)) == 0, "the index is masked");

}  // namespace

void DigestSet::reserve(std::size_t count) {
    sorted.reserve(count);
    tail.reserve(kTailSize);
}

std::size_t DigestSet::tailSlot(const Digest16& digest) const {
    // The digest is uniform already: its low bits spread the slots.
    std::size_t slot = digest.low & (kIndexSize - 1);
    while (tailIndex[slot] != 0 && !(tail[tailIndex[slot] - 1] == digest))
        slot = (slot + 1) & (kIndexSize - 1);
    return slot;
}

Digest16* DigestSet::bulkSlots(std::size_t count) {
    const std::size_t start = sorted.size();
    sorted.resize(start + count);
    return sorted.data() + start;
}

namespace {

// In place, by the top byte: digests are uniform, so the 256 runs are of
// about one size, and each is then sorted on its own, on any thread.
void sortByTopByteInPlace(std::vector<Digest16>& digests, std::array<std::size_t, 257>& runStart) {
    std::array<std::size_t, 256> count{};
    for (const Digest16& digest : digests) ++count[digest.high >> 56];
    runStart[0] = 0;
    for (std::size_t b = 0; b < 256; ++b) runStart[b + 1] = runStart[b] + count[b];
    std::array<std::size_t, 256> next;
    std::copy(runStart.begin(), runStart.end() - 1, next.begin());
    for (std::size_t b = 0; b < 256; ++b) {
        while (next[b] < runStart[b + 1]) {
            Digest16 digest = digests[next[b]];
            std::size_t home = digest.high >> 56;
            while (home != b) {
                std::swap(digest, digests[next[home]++]);
                home = digest.high >> 56;
            }
            digests[next[b]++] = digest;
        }
    }
}

}  // namespace

void DigestSet::finishBulk(unsigned threads) {
    std::array<std::size_t, 257> runStart;
    sortByTopByteInPlace(sorted, runStart);
    std::atomic<std::size_t> nextRun{0};
    auto sortRuns = [&] {
        for (std::size_t b; (b = nextRun++) < 256;)
            std::sort(sorted.begin() + static_cast<long>(runStart[b]),
                      sorted.begin() + static_cast<long>(runStart[b + 1]));
    };
    std::vector<std::thread> helpers;
    for (unsigned i = 1; i < threads; ++i) helpers.emplace_back(sortRuns);
    sortRuns();
    for (std::thread& helper : helpers) helper.join();
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
}

bool DigestSet::contains(const Digest16& digest) const {
    if (std::binary_search(sorted.begin(), sorted.end(), digest)) return true;
    return !tail.empty() && tailIndex[tailSlot(digest)] != 0;
}

void DigestSet::insert(const Digest16& digest) {
    if (tailIndex.empty()) tailIndex.assign(kIndexSize, 0);
    tail.push_back(digest);
    tailIndex[tailSlot(digest)] = static_cast<std::uint32_t>(tail.size());
    if (tail.size() >= kTailSize) mergeTail();
}

// From the back, in place: the array grows by the tail and the two sorted
// runs are merged from their ends, so no second copy of the array is made.
// The array grows by an eighth at a time, not by doubling.
void DigestSet::mergeTail() {
    std::sort(tail.begin(), tail.end());
    const std::size_t oldSize = sorted.size();
    if (sorted.capacity() < oldSize + tail.size())
        sorted.reserve(std::max(oldSize + tail.size(), oldSize + oldSize / 8));
    sorted.resize(oldSize + tail.size());
    std::size_t from = oldSize, taken = tail.size(), to = sorted.size();
    while (taken > 0) {
        if (from > 0 && tail[taken - 1] < sorted[from - 1])
            sorted[--to] = sorted[--from];
        else
            sorted[--to] = tail[--taken];
    }
    tail.clear();
    std::fill(tailIndex.begin(), tailIndex.end(), 0);
}
