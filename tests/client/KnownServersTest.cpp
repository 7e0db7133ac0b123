// SPDX-License-Identifier: MIT
// The client's pins: which entry of bin/known_servers speaks for a server,
// what a first contact adds, and clients that add entries at the same time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "KnownServers.h"
#include "Process.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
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
        {"127.0.0.1", "127.0.0.1"},
        {"127.1", "127.0.0.1"},
        {"2130706433", "127.0.0.1"},
        {"0x7f.1", "127.0.0.1"},
        {"0177.0.0.1", "127.0.0.1"},
        {"LOCALHOST", "localhost"},
        {"Example.ORG", "example.org"},
        {"10.1.2.3", "10.1.2.3"},
        {"127.0.0.1.", "127.0.0.1."},
        {"::1", "::1"},
        {"0:0::1", "::1"},
        {"0000::0001", "::1"},
        {"2001:DB8:0:0::A", "2001:db8::a"},
        {"::FFFF:127.0.0.1", "::ffff:127.0.0.1"},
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
    EXPECT_TRUE(checkServerKey(path, "127.0.0.1", 5000, kKey).accepted);
    EXPECT_EQ(readFile(path), knownServerEntry("127.0.0.1", 5000, kKey));
    EXPECT_TRUE(checkServerKey(path, "127.0.0.1", 5000, kKey).accepted);
    EXPECT_FALSE(checkServerKey(path, "127.0.0.1", 5000, kOtherKey).accepted);
    EXPECT_EQ(readFile(path), knownServerEntry("127.0.0.1", 5000, kKey))
        << "neither check may change the file";

    // A file whose last line lost its line end, as an editor may leave it.
    writeFile(path, "# mine\nlocalhost 5000 " + kKey);
    EXPECT_TRUE(checkServerKey(path, "127.0.0.1", 5000, kOtherKey).accepted);
    EXPECT_EQ(readFile(path),
              "# mine\nlocalhost 5000 " + kKey + "\n" + knownServerEntry("127.0.0.1", 5000, kOtherKey));
}

// --strict takes only a pinned server: a first contact is refused and leaves
// the file as it was. A mismatch names the file in full and the command that
// removes the pins.
TEST(KnownServersTest, StrictRefusesAFirstContactAndAMismatchSaysHowToForget) {
    WorkDir dir;
    const std::string path = dir.file("bin/known_servers");
    const PinPolicy strict{true, "client --forget 127.0.0.1 5000"};
    const PinVerdict first = checkServerKey(path, "127.0.0.1", 5000, kKey, strict);
    EXPECT_FALSE(first.accepted);
    EXPECT_EQ(first.line, "First contact refused: 127.0.0.1 port 5000 shows the key " + kKey + ", which " +
                              path + " does not pin, and --strict accepts only a pinned server");
    EXPECT_EQ(first.cause, first.line);
    EXPECT_EQ(readFile(path), "") << "a strict first contact pinned the key";

    ASSERT_TRUE(checkServerKey(path, "127.0.0.1", 5000, kKey).accepted);
    EXPECT_TRUE(checkServerKey(path, "127.1", 5000, kKey, strict).accepted) << "a pinned server is taken";
    const PinVerdict mismatch = checkServerKey(path, "127.0.0.1", 5000, kOtherKey, strict);
    EXPECT_FALSE(mismatch.accepted);
    EXPECT_EQ(mismatch.line, "Server key mismatch: 127.0.0.1 port 5000 shows the key " + kOtherKey +
                                 ", but line 1 of " + path + " pins " + kKey +
                                 ". If the server's key was changed on purpose, remove its pins with "
                                 "'client --forget 127.0.0.1 5000' and connect again.");
    EXPECT_EQ(mismatch.cause, mismatch.line);
    EXPECT_EQ(mismatch.reason, "");
}

// Every pin of the host and port goes, of either protocol and however the
// host is spelled; nothing else does.
TEST(KnownServersTest, ForgettingAServerRemovesItsPinsOfBothProtocolsAndNothingElse) {
    const std::string pin = "127.0.0.1 5000 " + kKey;
    const std::string tls = "127.0.0.1 5000 " + kOtherKey + " tls";
    struct Case {
        const char* what;
        std::string file;
        std::string left;
        int removed;
    };
    const std::vector<Case> cases = {
        {"no file content", "", "", 0},
        {"both protocols", pin + "\n" + tls + "\n", "", 2},
        {"another spelling in the file", "127.1 5000 " + kKey + "\nLOCALHOST 5000 " + kKey + "\n",
         "LOCALHOST 5000 " + kKey + "\n", 1},
        {"other ports and hosts stay",
         "127.0.0.1 5001 " + kKey + "\n" + pin + "\n127.0.0.2 5000 " + kKey + "\n",
         "127.0.0.1 5001 " + kKey + "\n127.0.0.2 5000 " + kKey + "\n", 1},
        {"comments, blank lines and lines that are no pin stay",
         "# " + pin + "\n\n127.0.0.1 5000\n" + pin + " extra\n" + pin + "\n",
         "# " + pin + "\n\n127.0.0.1 5000\n" + pin + " extra\n", 1},
        {"a last line without its line end", "localhost 5000 " + kKey + "\n" + pin,
         "localhost 5000 " + kKey + "\n", 1},
        {"kept last line without its line end", pin + "\nlocalhost 5000 " + kKey, "localhost 5000 " + kKey,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int removed = -1;
        EXPECT_EQ(withoutServer(c.file, "127.0.0.1", 5000, removed), c.left);
        EXPECT_EQ(removed, c.removed);
    }

    WorkDir dir;
    const std::string path = dir.file("bin/known_servers");
    EXPECT_EQ(forgetServer(path, "127.0.0.1", 5000).removed, 0);
    EXPECT_FALSE(::access(path.c_str(), F_OK) == 0) << "forgetting made a file";
    writeFile(path, "localhost 5000 " + kKey + "\n" + pin + "\n" + tls + "\n");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    const ForgetResult result = forgetServer(path, "127.1", 5000);
    EXPECT_EQ(result.failure, "");
    EXPECT_EQ(result.removed, 2);
    EXPECT_EQ(readFile(path), "localhost 5000 " + kKey + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "the file kept its permissions";
    EXPECT_TRUE(checkServerKey(path, "127.0.0.1", 5000, kOtherKey).accepted) << "a first contact again";

    // Pins kept elsewhere through a link stay there.
    const std::string target = dir.file("elsewhere");
    writeFile(target, pin + "\n");
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    EXPECT_EQ(forgetServer(path, "127.0.0.1", 5000).removed, 1);
    EXPECT_TRUE(std::filesystem::is_symlink(path)) << "the link was replaced by a file";
    EXPECT_EQ(readFile(target), "");
}

// How many descriptors of this process are open on path.
int descriptorsOn(const std::string& path) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) == path) ++count;
    }
    return count;
}

// A --forget replaces the file while another client waits for its lock: that
// client then reads the file that is there, not the one it opened.
TEST(KnownServersTest, ACheckThatWaitedWhileTheFileWasReplacedReadsTheNewOne) {
    WorkDir dir;
    const std::string path = dir.file("bin/known_servers");
    writeFile(path, "127.0.0.1 5000 " + kOtherKey + "\n");
    const int held = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    std::future<PinVerdict> verdict =
        std::async(std::launch::async, [&] { return checkServerKey(path, "127.0.0.1", 5000, kKey); });
    // The check has the old file open, and waits for its lock.
    for (int i = 0; i < 500 && descriptorsOn(path) < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(descriptorsOn(path), 2);
    writeFile(path + ".new", "");
    ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
    ::close(held);
    EXPECT_TRUE(verdict.get().accepted) << "the pin of the replaced file was read";
    EXPECT_EQ(readFile(path), knownServerEntry("127.0.0.1", 5000, kKey));
}

// A file that cannot be written leaves a first contact unpinned, as it was
// before pins existed; one that cannot be read fails the exchange, since
// nothing can then be told about the server.
TEST(KnownServersTest, AFileThatCannotBeWrittenOrReadDecidesSafely) {
    WorkDir dir;
    EXPECT_TRUE(checkServerKey(dir.file("missing/known_servers"), "127.0.0.1", 5000, kKey).accepted);
    const std::string unreadable = dir.file("bin/known_servers");
    ASSERT_EQ(::mkdir(unreadable.c_str(), 0755), 0);  // a directory in its place
    const PinVerdict verdict = checkServerKey(unreadable, "127.0.0.1", 5000, kKey);
    EXPECT_FALSE(verdict.accepted);
    EXPECT_EQ(verdict.cause,
              "key exchange failed at check of the peer's public key: " + unreadable + ": Is a directory")
        << "the cause line names the file and the reason";
    EXPECT_EQ(verdict.reason, "Is a directory");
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
                    [&path, port] { EXPECT_TRUE(checkServerKey(path, "127.0.0.1", port, kKey).accepted); });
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
