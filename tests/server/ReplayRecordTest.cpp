// SPDX-License-Identifier: MIT
// The record of accepted session-key blocks: refused a second time, kept
// across restarts in its file, and started afresh for another key pair.
#include <cryptopp/sha.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Bounds.h"
#include "BytePatterns.h"
#include "LogLines.h"
#include "Process.h"
#include "ReplayRecord.h"
#include "TCPSocket.h"
#include "Wire.h"

namespace {

using namespace testsupport;

// Each test opens one or more ReplayRecord objects on a file in its own work directory, offers
// them blocks through admit, and compares the answers, size() and the file's full text with what
// it expects. The expected text is a line for the key pair, then one SHA-256 line per admitted
// block in order of admission. Restarts and neighbouring servers are played by further record
// objects on the same path, so what one knows of another's blocks has to come through the file.
const std::string kPair = "SHA256:pairOne";
const std::string kOtherPair = "SHA256:pairTwo";

// The tests name a block by its seed and build it anew at each use, so equal seeds must give equal
// bytes and different seeds different ones.
std::string block(unsigned seed) { return randomBytes(128, seed); }

// Computes the expected line with Crypto++ directly, apart from the record under test: 32 digest
// bytes become 64 hex digits, and the line end makes 65 characters.
std::string digestLine(const std::string& bytes) {
    // The string needs its full size beforehand, because CalculateDigest writes DIGESTSIZE bytes
    // through the bare pointer.
    std::string digest(CryptoPP::SHA256::DIGESTSIZE, '\0');
    CryptoPP::SHA256().CalculateDigest(reinterpret_cast<CryptoPP::byte*>(digest.data()),
                                       reinterpret_cast<const CryptoPP::byte*>(bytes.data()), bytes.size());
    return toHex(digest) + "\n";
}

class ReplayRecordTest : public ::testing::Test {
protected:
    WorkDir dir;
    // Initialised from dir, so it has to stay declared after it.
    std::string path = dir.file("bin/seen_key_blocks");
};

TEST_F(ReplayRecordTest, ABlockIsAcceptedOnceAndTheFileHoldsItsDigest) {
    ReplayRecord record;
    record.open(path, kPair);
    EXPECT_EQ(readFile(path), kPair + "\n") << "an empty record is its key pair's line alone";
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
    // the owner alone.
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    EXPECT_TRUE(record.admit(block(1)));
    EXPECT_FALSE(record.admit(block(1))) << "the same 128 bytes again";
    EXPECT_TRUE(record.admit(block(2)));
    std::string changedByOneBit = block(1);
    // Flips the lowest bit of the last byte, so a record that compared only the beginning of a
    // block would wrongly refuse this one.
    changedByOneBit[127] = static_cast<char>(changedByOneBit[127] ^ 1);
    EXPECT_TRUE(record.admit(changedByOneBit));
    EXPECT_EQ(record.size(), 3u);
    EXPECT_EQ(readFile(path),
              kPair + "\n" + digestLine(block(1)) + digestLine(block(2)) + digestLine(changedByOneBit));
}

TEST_F(ReplayRecordTest, TheRecordOutlivesARestart) {
    {
        // The inner scope destroys this record before the second opens, as a stopped server would
        // be gone before its successor starts.
        ReplayRecord first;
        first.open(path, kPair);
        ASSERT_TRUE(first.admit(block(1)));
        ASSERT_TRUE(first.admit(block(2)));
    }
    ReplayRecord second;
    second.open(path, kPair);
    EXPECT_EQ(second.size(), 2u);
    EXPECT_FALSE(second.admit(block(1)));
    EXPECT_FALSE(second.admit(block(2)));
    EXPECT_TRUE(second.admit(block(3)));
    EXPECT_EQ(readFile(path),
              kPair + "\n" + digestLine(block(1)) + digestLine(block(2)) + digestLine(block(3)));
}

TEST_F(ReplayRecordTest, ARecordOfAnotherPairOrOfNoPairIsStartedAfresh) {
    // The first two texts hold the digest of block 1, so admitting that block below shows that old
    // digests are dropped along with an unusable first line. The third is cut to "SHA256:pai".
    const std::vector<std::pair<const char*, std::string>> leftovers = {
        {"the record of another pair", kOtherPair + "\n" + digestLine(block(1))},
        {"a file without its pair's line", digestLine(block(1))},
        {"the pair's line cut short", kPair.substr(0, 10)},
        {"the pair's line without its line end", kPair},
        {"an empty file", ""},
    };
    for (const auto& [what, text] : leftovers) {
        SCOPED_TRACE(what);
        writeFile(path, text);
        ReplayRecord record;
        record.open(path, kPair);
        EXPECT_EQ(record.size(), 0u);
        EXPECT_TRUE(record.admit(block(1)));
        EXPECT_EQ(readFile(path), kPair + "\n" + digestLine(block(1)));
    }
}

// A crash or a full disk may leave a line cut short; it is never a digest,
// and the next one starts on a line of its own.
TEST_F(ReplayRecordTest, ALineCutShortIsSkippedAndTheNextDigestStartsAfreshLine) {
    // The first 20 of the 64 digits of block 2's digest: if a partial line counted as a digest,
    // block 2 would be refused below.
    const std::string torn = digestLine(block(2)).substr(0, 20);
    writeFile(path, kPair + "\n" + digestLine(block(1)) + "not a digest\n" + torn);
    ReplayRecord record;
    record.open(path, kPair);
    EXPECT_EQ(record.size(), 1u);
    EXPECT_FALSE(record.admit(block(1)));
    EXPECT_TRUE(record.admit(block(2)));
    // The refused block 1 adds nothing. Admitting block 2 first ends the torn line, since its
    // digest would otherwise be glued to those 20 characters and be lost to the next reader.
    EXPECT_EQ(readFile(path),
              kPair + "\n" + digestLine(block(1)) + "not a digest\n" + torn + "\n" + digestLine(block(2)));
    ReplayRecord reopened;
    reopened.open(path, kPair);
    EXPECT_EQ(reopened.size(), 2u);
}

TEST_F(ReplayRecordTest, ARecordThatCannotBeWrittenIsReportedAtStartUp) {
    ReplayRecord record;
    // The check on the message runs only if open throws; without this flag an open that succeeded
    // would pass the test unnoticed.
    bool reported = false;
    try {
        record.open(dir.file("missing/seen_key_blocks"), kPair);
    } catch (const SocketException& error) {
        reported = true;
        EXPECT_EQ(error.getMessage(), loglines::replayRecordNotSetUp(dir.file("missing/seen_key_blocks")));
    }
    EXPECT_TRUE(reported);
}

// Servers that share one bin/ share one file; each has it open on its own,
// as two records here do.
TEST_F(ReplayRecordTest, RecordsSharingOneFileRefuseWhatAnyOfThemAccepted) {
    ReplayRecord first, second;
    first.open(path, kPair);
    second.open(path, kPair);
    ASSERT_TRUE(first.admit(block(1)));
    // This record was opened while the file held no digest, so it has to notice a line added after
    // its own open.
    EXPECT_FALSE(second.admit(block(1))) << "accepted by the other while both run";
    ASSERT_TRUE(second.admit(block(2)));
    EXPECT_FALSE(first.admit(block(2)));
    EXPECT_TRUE(first.admit(block(3)));
    EXPECT_EQ(readFile(path),
              kPair + "\n" + digestLine(block(1)) + digestLine(block(2)) + digestLine(block(3)));

    ReplayRecord later;
    later.open(path, kPair);
    EXPECT_EQ(later.size(), 3u) << "a server started later finds what both wrote, and keeps it";
    EXPECT_FALSE(later.admit(block(2)));
    EXPECT_EQ(readFile(path),
              kPair + "\n" + digestLine(block(1)) + digestLine(block(2)) + digestLine(block(3)));
}

TEST_F(ReplayRecordTest, RecordsSharingOneFileAdmitEveryBlockOnceWhenTheyRaceForIt) {
    constexpr int kRecords = 4;
    const int blocks = scaled(300);
    std::atomic<int> admitted{0};
    std::vector<std::thread> servers;
    for (int r = 0; r < kRecords; ++r)
        servers.emplace_back([&, r] {
            std::vector<int> order(static_cast<std::size_t>(blocks));
            for (int i = 0; i < blocks; ++i) order[static_cast<std::size_t>(i)] = i;
            // Seeding with the thread's number gives each thread its own repeatable order, so the
            // records meet the same blocks at different moments.
            std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(r)));
            // Opened inside the thread, so that creating the file and writing its first line are
            // part of the race too.
            ReplayRecord record;
            record.open(path, kPair);
            for (int i : order)
                if (record.admit(block(static_cast<unsigned>(i)))) ++admitted;
        });
    for (auto& server : servers) server.join();
    // With 300 blocks the four records make 1200 attempts, of which exactly 300 may succeed.
    EXPECT_EQ(admitted.load(), blocks);

    const auto lines = linesOf(readFile(path));
    // Counted before the lines go into a set, which would hide a digest written twice; the extra
    // one is the key pair's line.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(blocks) + 1);
    EXPECT_EQ(lines[0], kPair);
    std::set<std::string> digests(lines.begin() + 1, lines.end());
    std::set<std::string> expected;
    for (int i = 0; i < blocks; ++i)
        expected.insert(digestLine(block(static_cast<unsigned>(i))).substr(0, 64));
    EXPECT_EQ(digests, expected) << "every block once, each line whole";
}

// A server started with a new pair starts the record afresh; one that still
// runs with the old pair goes on in the new record, knowing its old blocks.
TEST_F(ReplayRecordTest, ARecordStartedAfreshForANewPairWhileAnotherRunsStaysUsable) {
    ReplayRecord old;
    old.open(path, kPair);
    ASSERT_TRUE(old.admit(block(1)));
    ReplayRecord renewed;
    renewed.open(path, kOtherPair);
    EXPECT_EQ(renewed.size(), 0u);
    ASSERT_TRUE(renewed.admit(block(2)));
    // The renewed file no longer holds block 1, so this refusal rests on what the old record
    // remembers, while the next one rests on the line that renewed wrote.
    EXPECT_FALSE(old.admit(block(1)));
    EXPECT_FALSE(old.admit(block(2)));
    EXPECT_TRUE(old.admit(block(3)));
    EXPECT_FALSE(renewed.admit(block(3)));
    // The old record added block 3 beneath the other pair's line, neither restoring its own pair's
    // line nor writing block 1 back.
    EXPECT_EQ(readFile(path), kOtherPair + "\n" + digestLine(block(2)) + digestLine(block(3)));
}

}  // namespace
