// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "BytePatterns.h"
#include "TCPSocket.h"
#include "Throughput.h"

namespace {

using testsupport::alphabetPattern;

// Zero and negative sizes give an empty payload, while nullopt marks a size that no single message
// can carry. 1e300, infinity and NaN have to be caught as doubles, since converting a double that
// does not fit the integer type is undefined.
TEST(PayloadLength, IsTheSizeInBytesRoundedUpAndBoundedByOneMessage) {
    // A megabyte is 1e6 bytes here, not 1 MiB, so adding 0.000001 in the table asks for exactly
    // one byte more than the limit.
    const double limitInMB = static_cast<double>(TCPSocket::kMaxMessageLength) / 1e6;
    struct Case {
        double size;
        std::optional<std::size_t> bytes;
    } cases[] = {
        {1, 1000000},
        {10, 10000000},
        {0, 0},
        {-0.0, 0},
        {-3, 0},
        {0.0000015, 2},  // 1.5 bytes round up
        {0.000001, 1},
        {0.0000001, 1},  // any positive size sends at least one byte
        {0.5, 500000},
        {limitInMB, static_cast<std::size_t>(TCPSocket::kMaxMessageLength)},
        {limitInMB + 0.000001, std::nullopt},
        {1e300, std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
        {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(payloadLength(c.size), c.bytes) << "size " << c.size;
}

// 104 is 4 * 26, 851968 is 32768 * 26 and 1703936 twice that; each is tried with a neighbour,
// where a copy of the wrong length or a lost phase of the alphabet would show.
TEST(MakePayload, RepeatsTheAlphabetForEveryLength) {
    // Around the first copy, the doubling steps and the last, short copy; the
    // copies of the largest size repeated; lengths whose memory holds no, one
    // and several whole 2 MiB pages.
    for (std::size_t length :
         {0,    1,      25,     26,     27,     51,      52,      53,      103,     104,    105,
          4096, 100001, 851967, 851968, 851969, 1703936, 1703937, 2097152, 4194305, 9999999})
        EXPECT_EQ(makePayload(length), alphabetPattern(length)) << "length " << length;
}

// The payload as it is sent, in pieces of any size up to the longest from
// any offset, is the payload made whole.
TEST(PayloadPiece, GivesTheBytesOfTheWholePayloadAtEveryOffset) {
    const std::string whole = makePayload(300000);
    for (std::size_t piece : {std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{26},
                              std::size_t{4096}, kLongestPayloadPiece - 1, kLongestPayloadPiece}) {
        std::string streamed;
        for (std::size_t offset = 0; offset < whole.size(); offset += piece) {
            const std::size_t n = std::min(piece, whole.size() - offset);
            streamed.append(reinterpret_cast<const char*>(payloadPiece(offset, n)), n);
        }
        EXPECT_EQ(streamed, whole) << "pieces of " << piece;
    }
}

// The largest size the refusal names is one that is taken.
TEST(CheckSize, TheLargestSizeNamedIsTakenAndOneByteMoreIsNot) {
    const SizeCheck largest = checkSize("2147.483631");
    ASSERT_TRUE(largest.size.has_value());
    EXPECT_EQ(payloadLength(*largest.size), static_cast<std::size_t>(TCPSocket::kMaxMessageLength));
    const SizeCheck more = checkSize("2147.483632");
    EXPECT_FALSE(more.size.has_value());
    EXPECT_TRUE(more.tooLarge);
    EXPECT_EQ(more.line(), "Size too large: one message holds at most 2147.483631 MB");
}

// The size as it was typed, in the fewest digits that read back as it: never
// the 17 digits of the nearest double.
TEST(JsonReport, HasTheSizeAsTypedFourSignificantDigitsOfSecondsAndOneDecimalOfTheRate) {
    struct Case {
        ThroughputResult result;
        const char* json;
    } cases[] = {
        {{100, 100000000, 0.082904, true},
         "{\"megabytes\": 100, \"bytes\": 100000000, \"seconds\": 0.0829, \"megabytes_per_second\": 1206.2, "
         "\"acknowledged\": true}"},
        {{1000, 1000000000, 1.0027990341186523, true},
         "{\"megabytes\": 1000, \"bytes\": 1000000000, \"seconds\": 1.003, \"megabytes_per_second\": 997.2, "
         "\"acknowledged\": true}"},
        {{0.5, 500000, 12.5, false},
         "{\"megabytes\": 0.5, \"bytes\": 500000, \"seconds\": 12.5, \"megabytes_per_second\": 0.0, "
         "\"acknowledged\": false}"},
        {{0.1, 100000, 0.001, true},
         "{\"megabytes\": 0.1, \"bytes\": 100000, \"seconds\": 0.001, \"megabytes_per_second\": 100.0, "
         "\"acknowledged\": true}"},
        {{2147.483631, 2147483631, 2, true},
         "{\"megabytes\": 2147.483631, \"bytes\": 2147483631, \"seconds\": 2, \"megabytes_per_second\": "
         "1073.7, \"acknowledged\": true}"},
        {{0.000001, 1, 0.0001, true},
         "{\"megabytes\": 1e-06, \"bytes\": 1, \"seconds\": 0.0001, \"megabytes_per_second\": 0.0, "
         "\"acknowledged\": true}"},
        {{0, 0, 0, true},
         "{\"megabytes\": 0, \"bytes\": 0, \"seconds\": 0, \"megabytes_per_second\": null, "
         "\"acknowledged\": true}"},
    };
    for (const Case& c : cases) EXPECT_EQ(jsonReport(c.result), c.json);
}

// 1000000 is 38461 * 26 + 14, so the last, partial copy ends with the 14th letter, N.
TEST(MakePayload, OneMegabyteRunsFromAThroughZAndEndsInN) {
    std::string payload = makePayload(*payloadLength(1));
    ASSERT_EQ(payload.size(), 1000000u);
    EXPECT_EQ(payload.substr(0, 26), "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    EXPECT_EQ(payload.back(), 'N');
    EXPECT_EQ(payload, alphabetPattern(1000000));
}

// The default format keeps six significant digits: 10 / 1.2345678 prints as 8.1, and 1000000 turns
// into 1e+06 while 500000 stays plain. The two blanks before "in" belong to the line;
// ConsoleClient::passesTest looks for them too.
TEST(Report, WritesNumbersInTheStreamsDefaultFormat) {
    struct Case {
        double size, elapsed;
        const char* transfer;
        const char* rate;
    } cases[] = {
        {10, 1.2345678, "Transferred 10 MB  in 1.23457 seconds", "Data rate: 8.1 MB/s"},
        {1000000, 2, "Transferred 1e+06 MB  in 2 seconds", "Data rate: 500000 MB/s"},
        {0, 0.00005, "Transferred 0 MB  in 5e-05 seconds", "Data rate: 0 MB/s"},
        {-2, 0.5, "Transferred -2 MB  in 0.5 seconds", "Data rate: -4 MB/s"},
        {0.0000015, 0.0001, "Transferred 1.5e-06 MB  in 0.0001 seconds", "Data rate: 0.015 MB/s"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(transferLine(c.size, c.elapsed), c.transfer);
        EXPECT_EQ(rateLine(c.size, c.elapsed), c.rate);
    }
}

}  // namespace
