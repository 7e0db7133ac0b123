// SPDX-License-Identifier: MIT
// The client's pins: which entry of bin/known_servers speaks for a server,
// what a first contact adds, and clients that add entries at the same time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "KnownServers.h"
#include "Process.h"

namespace {

using namespace testsupport;
using Outcome = PinLookup::Outcome;

const std::string kKey = "SHA256:CuKQzdJo8A+DRzY6iDvVmOmLe2SOriCie7CbtXQTcU4";
const std::string kOtherKey = "SHA256:AXcC0tpN5QMLkTH2o6/j2szm+816l/XiGSn9QWbPAbM";

TEST(KnownServersTest, TheEntryForTheHostAsTypedAndThePortDecides) {
    struct Case {
        const char* what;
        std::string file;
        Outcome outcome;
        int line;
    };
    const std::vector<Case> cases = {
        {"empty file", "", Outcome::unknown, 0},
        {"the same key", "127.0.0.1 5000 " + kKey + "\n", Outcome::pinned, 0},
        {"another key", "127.0.0.1 5000 " + kOtherKey + "\n", Outcome::mismatch, 1},
        {"another port", "127.0.0.1 5001 " + kOtherKey + "\n", Outcome::unknown, 0},
        {"another spelling of the host", "localhost 5000 " + kOtherKey + "\n", Outcome::unknown, 0},
        {"the port with a leading zero", "127.0.0.1 05000 " + kOtherKey + "\n", Outcome::unknown, 0},
        {"the mismatch names its own line",
         "# servers\n\nlocalhost 5000 " + kKey + "\n127.0.0.1 5000 " + kOtherKey + "\n", Outcome::mismatch,
         4},
        {"a matching entry wins over one that differs",
         "127.0.0.1 5000 " + kOtherKey + "\n127.0.0.1 5000 " + kKey + "\n", Outcome::pinned, 0},
        {"commented out", "#127.0.0.1 5000 " + kOtherKey + "\n", Outcome::unknown, 0},
        {"an entry of another shape", "127.0.0.1 5000 " + kOtherKey + " extra\n127.0.0.1\n", Outcome::unknown,
         0},
        {"blanks and a carriage return", "  127.0.0.1\t5000  " + kKey + "\r\n", Outcome::pinned, 0},
        {"no final line end", "127.0.0.1 5000 " + kOtherKey, Outcome::mismatch, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PinLookup found = lookUpServer(c.file, "127.0.0.1", 5000, kKey);
        EXPECT_EQ(found.outcome, c.outcome);
        EXPECT_EQ(found.line, c.line);
        if (c.outcome == Outcome::mismatch) {
            EXPECT_EQ(found.pinnedFingerprint, kOtherKey);
        }
    }
}

// One host has one pin, however its number is spelled; names compare
// without case. Lines written with another spelling still match.
TEST(KnownServersTest, HostsArePinnedAndLookedUpCanonically) {
    struct Case {
        const char* typed;
        const char* pinned;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", "127.0.0.1"},     {"127.1", "127.0.0.1"},      {"2130706433", "127.0.0.1"},
        {"0x7f.1", "127.0.0.1"},        {"0177.0.0.1", "127.0.0.1"}, {"LOCALHOST", "localhost"},
        {"Example.ORG", "example.org"}, {"10.1.2.3", "10.1.2.3"},    {"127.0.0.1.", "127.0.0.1."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(canonicalHost(c.typed), c.pinned);
        EXPECT_EQ(knownServerEntry(c.typed, 5000, kKey), std::string(c.pinned) + " 5000 " + kKey + "\n");
        const PinLookup found =
            lookUpServer(std::string(c.pinned) + " 5000 " + kOtherKey + "\n", c.typed, 5000, kKey);
        EXPECT_EQ(found.outcome, Outcome::mismatch) << "another spelling made a first contact";
    }
    EXPECT_EQ(lookUpServer("LocalHost 5000 " + kOtherKey + "\n", "localhost", 5000, kKey).outcome,
              Outcome::mismatch);
    EXPECT_EQ(lookUpServer("127.1 5000 " + kOtherKey + "\n", "127.0.0.1", 5000, kKey).outcome,
              Outcome::mismatch);
}

// A line that is no pin (one cut short, say) is named and passed over; it
// never counts as another key.
TEST(KnownServersTest, LinesThatAreNoPinAreReportedAndNeverAMismatch) {
    const std::string file =
        "# mine\n\n"
        "127.0.0.1 5000 SHA256:CuKQzdJo8A\n"
        "127.0.0.1 5000\n"
        "127.0.0.1 70000 " +
        kOtherKey +
        "\n"
        "127.0.0.1 5000 MD5:" +
        kOtherKey.substr(7) +
        "\n"
        "127.0.0.1 5000 " +
        kOtherKey +
        " extra\n"
        "127.0.0.1 5001 " +
        kOtherKey + "\n";
    const PinLookup found = lookUpServer(file, "127.0.0.1", 5000, kKey);
    EXPECT_EQ(found.outcome, Outcome::unknown);
    EXPECT_EQ(found.malformedLines, (std::vector<int>{3, 4, 5, 6, 7}));
}

TEST(KnownServersTest, AFirstContactIsAddedAndThenHoldsTheServerToItsKey) {
    WorkDir dir;
    const std::string path = dir.file("bin/known_servers");
    EXPECT_TRUE(serverKeyIsPinned(path, "127.0.0.1", 5000, kKey));
    EXPECT_EQ(readFile(path), knownServerEntry("127.0.0.1", 5000, kKey));
    EXPECT_TRUE(serverKeyIsPinned(path, "127.0.0.1", 5000, kKey));
    EXPECT_FALSE(serverKeyIsPinned(path, "127.0.0.1", 5000, kOtherKey));
    EXPECT_EQ(readFile(path), knownServerEntry("127.0.0.1", 5000, kKey))
        << "neither check may change the file";

    // A file whose last line lost its line end, as an editor may leave it.
    writeFile(path, "# mine\nlocalhost 5000 " + kKey);
    EXPECT_TRUE(serverKeyIsPinned(path, "127.0.0.1", 5000, kOtherKey));
    EXPECT_EQ(readFile(path),
              "# mine\nlocalhost 5000 " + kKey + "\n" + knownServerEntry("127.0.0.1", 5000, kOtherKey));
}

// A file that cannot be written leaves a first contact unpinned, as it was
// before pins existed; one that cannot be read fails the exchange, since
// nothing can then be told about the server.
TEST(KnownServersTest, AFileThatCannotBeWrittenOrReadDecidesSafely) {
    WorkDir dir;
    EXPECT_TRUE(serverKeyIsPinned(dir.file("missing/known_servers"), "127.0.0.1", 5000, kKey));
    const std::string unreadable = dir.file("bin/known_servers");
    ASSERT_EQ(::mkdir(unreadable.c_str(), 0755), 0);  // a directory in its place
    std::string why;
    EXPECT_FALSE(serverKeyIsPinned(unreadable, "127.0.0.1", 5000, kKey, &why));
    EXPECT_EQ(why, unreadable + ": Is a directory") << "the cause line names the file and the reason";
}

// Each of several clients meets a server of its own for the first time at
// the same moment; every entry arrives whole, once.
TEST(KnownServersTest, ClientsAddingEntriesAtOnceNeverTearTheFile) {
    WorkDir dir;
    const std::string path = dir.file("bin/known_servers");
    const int kClients = 16, kRounds = 4;
    std::vector<std::string> expected;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i) {
            const int port = 6000 + round * kClients + i;
            expected.push_back(knownServerEntry("127.0.0.1", port, kKey));
            // Two of them for each server: one adds the entry, the other finds it.
            for (int twin = 0; twin < 2; ++twin)
                clients.emplace_back(
                    [&path, port] { EXPECT_TRUE(serverKeyIsPinned(path, "127.0.0.1", port, kKey)); });
        }
        for (auto& client : clients) client.join();
    }
    std::vector<std::string> lines;
    for (const std::string& line : linesOf(readFile(path))) lines.push_back(line + "\n");
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
}

}  // namespace
