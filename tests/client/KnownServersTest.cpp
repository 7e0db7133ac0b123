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
    EXPECT_FALSE(serverKeyIsPinned(unreadable, "127.0.0.1", 5000, kKey));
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
