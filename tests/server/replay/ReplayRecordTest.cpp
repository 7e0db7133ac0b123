// SPDX-License-Identifier: MIT
// The record of accepted session-key blocks: refused a second time, kept
// across restarts in its file, and started afresh for another key pair.
#include <cryptopp/sha.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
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

// Well-formed fingerprints of two pairs, as the server's own are.
const std::string kPair = "SHA256:" + std::string(42, 'B') + "A";
const std::string kOtherPair = "SHA256:" + std::string(42, 'C') + "A";

std::string block(unsigned seed) { return randomBytes(128, seed); }

std::string sha256(const std::string& bytes) {
    std::string digest(CryptoPP::SHA256::DIGESTSIZE, '\0');
    CryptoPP::SHA256().CalculateDigest(reinterpret_cast<CryptoPP::byte*>(digest.data()),
                                       reinterpret_cast<const CryptoPP::byte*>(bytes.data()), bytes.size());
    return digest;
}

// The record's check: 32-bit FNV-1a, in eight hex digits.
std::string checkOf(const std::string& bytes) {
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : bytes) hash = (hash ^ c) * 16777619u;
    char text[9];
    std::snprintf(text, sizeof text, "%08x", hash);
    return text;
}

// The entry of a block: the first 16 bytes of its SHA-256 and their check.
std::string digestLine(const std::string& bytes) {
    const std::string kept = sha256(bytes).substr(0, 16);
    return toHex(kept) + checkOf(kept) + "\n";
}

std::string header(const std::string& pair) { return pair + " " + checkOf(pair) + "\n"; }

using Admission = ReplayRecord::Admission;

class ReplayRecordTest : public ::testing::Test {
protected:
    WorkDir dir;
    std::string path = dir.file("bin/seen_key_blocks");
    std::vector<std::string> notices;
    ReplayRecord::Notice tell = [this](const std::string& line) { notices.push_back(line); };

    std::string damageMessage(const std::string& where) const {
        return "TCP: The replay record " + path + " is damaged (" + where +
               "); it is left as it is for a look: restore it from a backup or move it away";
    }
    // What open throws, or empty.
    std::string openFailure(ReplayRecord& record, const std::string& pair) {
        try {
            record.open(path, pair, ReplayRecord::kDefaultLimit, tell);
        } catch (const SocketException& error) {
            return error.getMessage();
        }
        return "";
    }
};

TEST_F(ReplayRecordTest, ABlockIsAcceptedOnceAndTheFileHoldsItsDigest) {
    ReplayRecord record;
    record.open(path, kPair, ReplayRecord::kDefaultLimit, tell);
    EXPECT_EQ(readFile(path), header(kPair)) << "an empty record is its key pair's line alone";
    EXPECT_EQ(notices,
              std::vector<std::string>{"TCP: Started a replay record for key pair " + kPair + " in " + path});
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    EXPECT_EQ(record.admit(block(1)), Admission::admitted);
    EXPECT_EQ(record.admit(block(1)), Admission::replayed) << "the same 128 bytes again";
    EXPECT_EQ(record.admit(block(2)), Admission::admitted);
    std::string changedByOneBit = block(1);
    changedByOneBit[127] = static_cast<char>(changedByOneBit[127] ^ 1);
    EXPECT_EQ(record.admit(changedByOneBit), Admission::admitted);
    EXPECT_EQ(record.size(), 3u);
    EXPECT_EQ(readFile(path),
              header(kPair) + digestLine(block(1)) + digestLine(block(2)) + digestLine(changedByOneBit));
}

TEST_F(ReplayRecordTest, TheRecordOutlivesARestart) {
    {
        ReplayRecord first;
        first.open(path, kPair);
        ASSERT_EQ(first.admit(block(1)), Admission::admitted);
        ASSERT_EQ(first.admit(block(2)), Admission::admitted);
    }
    ReplayRecord second;
    second.open(path, kPair, ReplayRecord::kDefaultLimit, tell);
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(second.size(), 2u);
    EXPECT_EQ(second.admit(block(1)), Admission::replayed);
    EXPECT_EQ(second.admit(block(2)), Admission::replayed);
    EXPECT_EQ(second.admit(block(3)), Admission::admitted);
    EXPECT_EQ(readFile(path),
              header(kPair) + digestLine(block(1)) + digestLine(block(2)) + digestLine(block(3)));
}

// Rotation and roll-back: each pair's record is kept under its own name
// while another pair is current, and found again when its pair returns.
TEST_F(ReplayRecordTest, EachPairKeepsItsRecordThroughRotationAndRollBack) {
    {
        ReplayRecord first;
        first.open(path, kPair);
        ASSERT_EQ(first.admit(block(1)), Admission::admitted);
    }
    const std::string keptFirst = ReplayRecord::keptPathFor(path, kPair);
    // "BBBB" in base64 is the three bytes 04 10 41.
    std::string digest;
    for (int i = 0; i < 11; ++i) digest += "\x04\x10\x41";
    EXPECT_EQ(keptFirst, path + "." + toHex(digest.substr(0, 32)));
    {
        ReplayRecord rotated;
        rotated.open(path, kOtherPair, ReplayRecord::kDefaultLimit, tell);
        EXPECT_EQ(rotated.size(), 0u);
        ASSERT_EQ(rotated.admit(block(2)), Admission::admitted);
    }
    EXPECT_EQ(readFile(keptFirst), header(kPair) + digestLine(block(1)));
    EXPECT_EQ(readFile(path), header(kOtherPair) + digestLine(block(2)));
    ReplayRecord rolledBack;
    rolledBack.open(path, kPair, ReplayRecord::kDefaultLimit, tell);
    EXPECT_EQ(rolledBack.admit(block(1)), Admission::replayed) << "a session of the first pair, replayed";
    EXPECT_EQ(readFile(ReplayRecord::keptPathFor(path, kOtherPair)),
              header(kOtherPair) + digestLine(block(2)));
    EXPECT_FALSE(std::ifstream(keptFirst).good()) << "the returning pair's record is current again";
    EXPECT_EQ(notices, (std::vector<std::string>{
                           "TCP: Replay record of key pair " + kPair + " kept as " + keptFirst,
                           "TCP: Started a replay record for key pair " + kOtherPair + " in " + path,
                           "TCP: Replay record of key pair " + kOtherPair + " kept as " +
                               ReplayRecord::keptPathFor(path, kOtherPair),
                           "TCP: Replay record of key pair " + kPair + " taken up again from " + keptFirst,
                       }));
}

// Only a well-formed fingerprint of another pair starts a record afresh;
// any other damage ends the start and leaves the file as it was.
TEST_F(ReplayRecordTest, ADamagedRecordEndsTheStartAndStaysAsItWas) {
    const std::string entries = digestLine(block(1)) + digestLine(block(2));
    const std::string whole = header(kPair) + entries;
    auto changed = [&whole](std::size_t at, char to) {
        std::string text = whole;
        text[at] = text[at] == to ? static_cast<char>(to + 1) : to;
        return text;
    };
    const std::size_t secondLine = header(kPair).size();
    const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
        {"one byte of the pair's fingerprint changed", changed(10, 'x'), "its first line"},
        {"one digit of the pair's check changed", changed(secondLine - 2, '0'), "its first line"},
        {"a file without its pair's line", entries, "its first line"},
        {"the pair's line cut short", header(kPair).substr(0, 10), "its first line"},
        {"the pair's line without its line end", kPair, "its first line"},
        {"an empty file", "", "its first line"},
        {"a digit of an entry changed to another digit", changed(secondLine + 41 + 10, '7'), "line 3"},
        {"a digit of an entry's check changed", changed(secondLine + 35, '0'), "line 2"},
        {"a byte of an entry that is no digit", changed(secondLine + 5, 'G'), "line 2"},
        {"an entry line that is no digest",
         header(kPair) + digestLine(block(1)) + std::string(40, 'z') + "\n", "line 3"},
        {"an entry cut short in the middle",
         header(kPair) + digestLine(block(1)).substr(0, 20) + "\n" + entries, "line 2"},
    };
    for (const auto& [what, text, where] : cases) {
        SCOPED_TRACE(what);
        writeFile(path, text);
        ReplayRecord record;
        EXPECT_EQ(openFailure(record, kPair), damageMessage(where));
        EXPECT_EQ(readFile(path), text) << "the damaged record was changed";
    }
}

// A crash in the middle of an append leaves the last entry cut short; it is
// cut back, with a line, and the record goes on.
TEST_F(ReplayRecordTest, ALastEntryCutShortIsCutBack) {
    const std::string whole = header(kPair) + digestLine(block(1));
    writeFile(path, whole + digestLine(block(2)).substr(0, 20));
    ReplayRecord record;
    EXPECT_EQ(openFailure(record, kPair), "");
    EXPECT_EQ(notices, std::vector<std::string>{"TCP: Cut back a last entry of the replay record " + path +
                                                " that was cut short"});
    EXPECT_EQ(readFile(path), whole);
    EXPECT_EQ(record.admit(block(1)), Admission::replayed);
    EXPECT_EQ(record.admit(block(2)), Admission::admitted);
    EXPECT_EQ(readFile(path), whole + digestLine(block(2)));
}

// A record written before lines had checks: its pair's line alone, then the
// whole SHA-256 of each block. It is written again with checks and keeps
// every block.
TEST_F(ReplayRecordTest, ARecordWithoutChecksIsWrittenAgainWithThem) {
    writeFile(path, kPair + "\n" + toHex(sha256(block(1))) + "\n" + "a line cut short\n" +
                        toHex(sha256(block(2))) + "\n" + toHex(sha256(block(3))).substr(0, 30));
    ReplayRecord record;
    record.open(path, kPair, ReplayRecord::kDefaultLimit, tell);
    EXPECT_EQ(notices, std::vector<std::string>{"TCP: Replay record " + path +
                                                " written again with a check on every line"});
    EXPECT_EQ(readFile(path), header(kPair) + digestLine(block(1)) + digestLine(block(2)));
    EXPECT_EQ(record.admit(block(1)), Admission::replayed);
    EXPECT_EQ(record.admit(block(2)), Admission::replayed);
    EXPECT_EQ(record.admit(block(3)), Admission::admitted);
}

TEST_F(ReplayRecordTest, ARecordThatCannotBeWrittenIsReportedAtStartUp) {
    ReplayRecord record;
    bool reported = false;
    try {
        record.open(dir.file("missing/seen_key_blocks"), kPair);
    } catch (const SocketException& error) {
        reported = true;
        EXPECT_EQ(error.getMessage(), loglines::replayRecordNotSetUp(dir.file("missing/seen_key_blocks")));
    }
    EXPECT_TRUE(reported);
}

// The bound: a line at 80 %, then every new block refused while the blocks
// already known stay refused as replays.
TEST_F(ReplayRecordTest, TheLimitWarnsAtEightyPercentAndThenRefuses) {
    ReplayRecord record;
    record.open(path, kPair, 5, tell);
    notices.clear();
    for (unsigned i = 1; i <= 3; ++i) ASSERT_EQ(record.admit(block(i)), Admission::admitted);
    EXPECT_TRUE(notices.empty());
    ASSERT_EQ(record.admit(block(4)), Admission::admitted);
    ASSERT_EQ(notices.size(), 1u);
    // The rate it took lately, and what the operator can do.
    const std::string start = "TCP: The replay record " + path +
                              " holds 4 entries, 80 % of its limit of 5 (replay-record-limit): "
                              "rotate the key pair soon; at the ";
    const std::string end =
        " entries a second it took lately it is full in less than a minute; strangers' key exchanges can add "
        "thousands of entries a second (docs/security.md): rotate the key pair, raise replay-record-limit, "
        "or "
        "move clients to TLS (tls-port), which needs no record";
    EXPECT_EQ(notices[0].rfind(start, 0), 0u) << notices[0];
    EXPECT_GT(notices[0].size(), start.size() + end.size()) << notices[0];
    EXPECT_EQ(notices[0].compare(notices[0].size() - end.size(), end.size(), end), 0) << notices[0];
    ASSERT_EQ(record.admit(block(5)), Admission::admitted);
    EXPECT_EQ(record.admit(block(6)), Admission::full);
    EXPECT_EQ(record.admit(block(2)), Admission::replayed);
    EXPECT_EQ(notices.size(), 1u) << "one line, not one per block";
}

// A neighbour holding the lock makes an admission busy at once, never a wait.
TEST_F(ReplayRecordTest, AHeldLockMakesAdmissionBusyWithoutWaiting) {
    ReplayRecord record;
    record.open(path, kPair);
    const int held = ::open((path + ".lock").c_str(), O_RDWR);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    EXPECT_EQ(record.admit(block(1)), Admission::busy);
    ::close(held);
    EXPECT_EQ(record.admit(block(1)), Admission::admitted);
}

// Servers that share one bin/ share one file; each has it open on its own,
// as two records here do.
TEST_F(ReplayRecordTest, RecordsSharingOneFileRefuseWhatAnyOfThemAccepted) {
    ReplayRecord first, second;
    first.open(path, kPair);
    second.open(path, kPair);
    ASSERT_EQ(first.admit(block(1)), Admission::admitted);
    EXPECT_EQ(second.admit(block(1)), Admission::replayed) << "accepted by the other while both run";
    ASSERT_EQ(second.admit(block(2)), Admission::admitted);
    EXPECT_EQ(first.admit(block(2)), Admission::replayed);
    EXPECT_EQ(first.admit(block(3)), Admission::admitted);
    EXPECT_EQ(readFile(path),
              header(kPair) + digestLine(block(1)) + digestLine(block(2)) + digestLine(block(3)));

    ReplayRecord later;
    later.open(path, kPair);
    EXPECT_EQ(later.size(), 3u) << "a server started later finds what both wrote, and keeps it";
    EXPECT_EQ(later.admit(block(2)), Admission::replayed);
    EXPECT_EQ(readFile(path),
              header(kPair) + digestLine(block(1)) + digestLine(block(2)) + digestLine(block(3)));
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
            std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(r)));
            ReplayRecord record;
            record.open(path, kPair);
            for (int i : order) {
                Admission outcome;
                while ((outcome = record.admit(block(static_cast<unsigned>(i)))) == Admission::busy)
                    std::this_thread::yield();
                if (outcome == Admission::admitted) ++admitted;
            }
        });
    for (auto& server : servers) server.join();
    EXPECT_EQ(admitted.load(), blocks);

    const auto lines = linesOf(readFile(path));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(blocks) + 1);
    EXPECT_EQ(lines[0] + "\n", header(kPair));
    std::set<std::string> digests(lines.begin() + 1, lines.end());
    std::set<std::string> expected;
    for (int i = 0; i < blocks; ++i)
        expected.insert(digestLine(block(static_cast<unsigned>(i))).substr(0, 40));
    EXPECT_EQ(digests, expected) << "every block once, each line whole";
}

// A server started with a new pair takes the path; one that still runs with
// the old pair goes on in the old pair's record, under its kept name, and
// never writes into the new one.
TEST_F(ReplayRecordTest, AServerStillOnTheOldPairNeverWritesIntoTheNewPairsRecord) {
    ReplayRecord old;
    old.open(path, kPair);
    ASSERT_EQ(old.admit(block(1)), Admission::admitted);
    ReplayRecord renewed;
    renewed.open(path, kOtherPair);
    EXPECT_EQ(renewed.size(), 0u);
    ASSERT_EQ(renewed.admit(block(2)), Admission::admitted);
    EXPECT_EQ(old.admit(block(1)), Admission::replayed);
    EXPECT_EQ(old.admit(block(3)), Admission::admitted);
    EXPECT_EQ(renewed.admit(block(3)), Admission::admitted)
        << "a block under another pair is another session";
    EXPECT_EQ(readFile(path), header(kOtherPair) + digestLine(block(2)) + digestLine(block(3)));
    EXPECT_EQ(readFile(ReplayRecord::keptPathFor(path, kPair)),
              header(kPair) + digestLine(block(1)) + digestLine(block(3)));
}

}  // namespace
