// SPDX-License-Identifier: MIT
// A reader that takes what the boundary leaves room for stops at the end of
// every record, however the stream comes in pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SessionChannel.h"

namespace {

std::string record(unsigned char type, std::size_t length) {
    std::string bytes = {static_cast<char>(type), 0x03, 0x03, static_cast<char>(length >> 8),
                         static_cast<char>(length & 0xff)};
    return bytes + std::string(length, 'x');
}

// Reads stream at most piece bytes at a time within the boundary's room;
// the offsets at which the room ran out.
std::vector<std::size_t> stopsReading(const std::string& stream, std::size_t piece) {
    TlsRecordBoundary boundary;
    std::vector<std::size_t> stops;
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t n = std::min({piece, boundary.room(), stream.size() - at});
        const std::size_t roomBefore = boundary.room();
        boundary.took(stream.data() + at, n);
        at += n;
        if (n == roomBefore) stops.push_back(at);
    }
    return stops;
}

TEST(TlsRecordBoundary, EveryReaderStopsAtTheEndOfEachHeaderAndEachRecord) {
    const std::string stream = record(22, 300) + record(20, 1) + record(23, 0) + record(23, 16401);
    // The header of the empty record ends it: there is no body to wait for.
    const std::vector<std::size_t> stops = {5, 305, 310, 311, 316, 321, 321 + 16401};
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{3}, std::size_t{1000}, std::size_t{1} << 20}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(stopsReading(stream, piece), stops);
    }
}

// Handing it several records at once moves it as far as they go.
TEST(TlsRecordBoundary, RecordsTakenTogetherLeaveItWhereTheyEnd) {
    TlsRecordBoundary boundary;
    const std::string two = record(23, 10) + record(23, 20);
    boundary.took(two.data(), two.size() - 7);
    EXPECT_EQ(boundary.room(), 7u);
    boundary.took(two.data(), 7);
    EXPECT_EQ(boundary.room(), 5u) << "at the start of the next record";
}

}  // namespace
