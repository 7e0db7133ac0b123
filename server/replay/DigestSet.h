// SPDX-License-Identifier: MIT
// A set of fixed-size digests in about their own size: a sorted array, for
// the bulk, and a short tail for the newest, found through a small hash
// index and merged into the array in place whenever it fills. A hash table grown by doubling would take
// twice the memory at its peak and half again at rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The first 16 bytes of a SHA-256: collisions among even billions of blocks
// stay far less likely than a guessed session key.
struct Digest16 {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    friend bool operator<(const Digest16& one, const Digest16& other) {
        return one.high != other.high ? one.high < other.high : one.low < other.low;
    }
    friend bool operator==(const Digest16& one, const Digest16& other) {
        return one.high == other.high && one.low == other.low;
    }
};

class DigestSet {
public:
    static constexpr std::size_t kTailSize = 4096;

    // Room for count digests, so that a load of that many never reallocates.
    void reserve(std::size_t count);
    // For a bulk load: room for count more digests, to be filled in place,
    // from several threads if need be; in any order, duplicates allowed, made
    // a set by finishBulk before any lookup.
    Digest16* bulkSlots(std::size_t count);
    // Sorts on up to threads threads.
    void finishBulk(unsigned threads = 1);

    bool contains(const Digest16& digest) const;
    // The caller has checked that digest is not in the set.
    void insert(const Digest16& digest);
    std::size_t size() const { return sorted.size() + tail.size(); }

private:
    void mergeTail();
    // The slot of digest in the tail's index: where it is, or the empty
    // slot where it would go.
    std::size_t tailSlot(const Digest16& digest) const;

    std::vector<Digest16> sorted;
    std::vector<Digest16> tail;
    // Open addressing over the tail, twice its size: the tail's position of
    // each entry plus one, 0 for an empty slot.
    std::vector<std::uint32_t> tailIndex;
};
