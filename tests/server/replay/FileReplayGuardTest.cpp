// SPDX-License-Identifier: MIT
// The replay record behind the replay guard: a block that finds the record's
// lock held by another server waits, and is decided through the loop once the
// lock is free; one whose exchange's deadline comes first is counted in the
// record's "locked" burst and never decided.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "Bounds.h"
#include "BytePatterns.h"
#include "CapturedStdout.h"
#include "FileReplayGuard.h"
#include "Process.h"
#include "ServerFiles.h"

namespace {

using Verdict = ReplayGuard::Verdict;

const std::string kPair = "SHA256:" + std::string(42, 'B') + "A";
const std::string kLocked =
    std::string("the replay record ") + kReplayRecordFile + " is locked by another server";

std::string block(unsigned seed) { return testsupport::randomBytes(128, seed); }

// The guard's files are the server's, relative to the working directory.
class InWorkDir {
public:
    InWorkDir() : previous(::getcwd(nullptr, 0)) { EXPECT_EQ(::chdir(dir.path().c_str()), 0); }
    ~InWorkDir() {
        EXPECT_EQ(::chdir(previous), 0);
        std::free(previous);
    }

private:
    testsupport::WorkDir dir;
    char* previous;
};

TEST(FileReplayGuardTest, ABlockThatFindsTheLockHeldIsDecidedThroughTheLoopOnceItIsFree) {
    const InWorkDir inDir;
    CapturedStdout log;
    {
        EventLoop loop;
        const ServerSettings settings;
        FileReplayGuard guard(ReplayGuardPlace{loop, kPair, settings, -1});
        const int held = ::open((std::string(kReplayRecordFile) + ".lock").c_str(), O_RDWR);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);

        int decided = 0;
        auto waiting = guard.submit(block(1), [&] { ++decided; });
        auto abandoned =
            guard.submit(block(2), [] { ADD_FAILURE() << "decided after its exchange had gone"; });
        EXPECT_EQ(waiting->verdict(), Verdict::pending);
        EXPECT_EQ(abandoned->verdict(), Verdict::pending);
        for (int turn = 0; turn < 3; ++turn) loop.runOnce();  // each a few milliseconds: tries again
        EXPECT_EQ(waiting->verdict(), Verdict::pending);
        abandoned->expired(ReplayGuard::Clock::now());
        abandoned.reset();

        ::close(held);
        const auto until = ReplayGuard::Clock::now() + testsupport::bounded(std::chrono::seconds(30));
        while (decided == 0 && ReplayGuard::Clock::now() < until) loop.runOnce();
        EXPECT_EQ(decided, 1);
        EXPECT_EQ(waiting->verdict(), Verdict::admitted);
        EXPECT_EQ(guard.submit(block(1), [] {})->verdict(), Verdict::replayed) << "decided at once";
        EXPECT_EQ(guard.submit(block(2), [] {})->verdict(), Verdict::admitted)
            << "the abandoned block was not kept";
        guard.finishBursts();
    }
    const std::string lines = log.finish();
    EXPECT_NE(lines.find("TCP: Refusing connections: " + kLocked + "\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("TCP: Refused 1 connections: " + kLocked + "\n"), std::string::npos) << lines;
}

}  // namespace
