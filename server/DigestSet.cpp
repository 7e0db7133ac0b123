// SPDX-License-Identifier: MIT
#include "DigestSet.h"

#include <algorithm>

void DigestSet::reserve(std::size_t count) {
    sorted.reserve(count);
    tail.reserve(kTailSize);
}

void DigestSet::finishBulk() {
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
}

bool DigestSet::contains(const Digest16& digest) const {
    return std::binary_search(sorted.begin(), sorted.end(), digest) ||
           std::find(tail.begin(), tail.end(), digest) != tail.end();
}

void DigestSet::insert(const Digest16& digest) {
    tail.push_back(digest);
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
}
