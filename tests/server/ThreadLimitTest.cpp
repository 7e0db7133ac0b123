// SPDX-License-Identifier: MIT
// A server started where it cannot make all its threads: under a user of
// the test's own whose task limit (RLIMIT_NPROC) leaves room for only some
// of them. It says so in a line at the start, and goes on serving with the
// threads it has. Only root can start a program as another user; elsewhere,
// or without setpriv and prlimit, the test is skipped, saying so.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "CommandWords.h"
#include "LogLines.h"
#include "Peer.h"
#include "ServerProcess.h"

namespace {

using namespace std::chrono_literals;
using namespace testsupport;

const std::string kShortOfSessionThreads = "TCP: Could start only ";

// Another user reaches a file only through directories that let others
// pass (a checkout under a mktemp directory, mode 0700, does not).
bool othersMayRun(const std::filesystem::path& file) {
    for (std::filesystem::path at = file; at != at.root_path(); at = at.parent_path()) {
        struct stat status {};
        if (::stat(at.c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0) return false;
    }
    return true;
}

std::string whyNotHere() {
    if (::geteuid() != 0) return "only root can start the server as a user of the test's own";
    for (const char* tool : {"/usr/bin/setpriv", "/usr/bin/prlimit"})
        if (::access(tool, X_OK) != 0) return std::string(tool) + " is not installed";
    if (!othersMayRun(serverBinary()))
        return "the server binary " + serverBinary() + " lies where another user cannot reach it";
    return "";
}

// A user nobody else runs as, so that the limit counts only the server's
// own threads.
uid_t ownUser() { return 40000 + static_cast<uid_t>(::getpid() % 20000); }

// Runs the server in dir as user, with at most tasks tasks (threads) of that
// user at once.
std::string wrapperFor(const WorkDir& dir, uid_t user, int tasks) {
    const std::string path = dir.file("limited-server");
    const std::string id = std::to_string(user);
    writeFile(path, "#!/bin/sh\nexec /usr/bin/setpriv --reuid=" + id + " --regid=" + id +
                        " --clear-groups /usr/bin/prlimit --nproc=" + std::to_string(tasks) + " " +
                        serverBinary() + " \"$@\"\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

void giveTo(const WorkDir& dir, uid_t user) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
        if (::lchown(entry.path().c_str(), user, user) != 0) ADD_FAILURE() << "cannot chown " << entry.path();
    if (::chown(dir.path().c_str(), user, user) != 0) ADD_FAILURE() << "cannot chown " << dir.path();
}

// The limits run from too few for any start to enough for all: somewhere
// between, the session threads fall short while the start still succeeds.
TEST(ThreadLimit, AStartShortOfSessionThreadsSaysSoAndStillServes) {
    const std::string missing = whyNotHere();
    if (!missing.empty()) GTEST_SKIP() << missing;
    const uid_t user = ownUser();
    bool shortAndServing = false;
    std::string record;
    for (int tasks = 3; tasks <= 16 && !shortAndServing; ++tasks) {
        WorkDir dir;
        const int port = freePort();
        dir.writeConfig(port);
        giveTo(dir, user);
        ServerProcess server(dir, port, ServerProcess::Start::asSetUp, wrapperFor(dir, user, tasks));
        std::vector<std::string> lines;
        const bool serving = server.readUntil(loglines::threadsFreed(0), lines, bounded(60s));
        record += "with " + std::to_string(tasks) + " tasks:";
        for (const auto& line : lines) record += " [" + line + "]";
        record += "\n";
        const bool shortOfThreads = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            return line.rfind(kShortOfSessionThreads, 0) == 0 &&
                   line.find(kShortOfSessionThreads + "0 ") == std::string::npos;
        });
        if (serving && shortOfThreads) {
            Peer peer(port, bounded(20s));
            ASSERT_TRUE(peer.exchangeKeys()) << record;
            EXPECT_EQ(peer.request("still served"), std::string(kEchoPrefix) + "still served");
            EXPECT_EQ(peer.request(kExitCommand), kOkReply);
            shortAndServing = true;
        }
        server.process().signal(SIGKILL);
        server.process().wait(bounded(10s));
    }
    EXPECT_TRUE(shortAndServing) << record;
}

}  // namespace
