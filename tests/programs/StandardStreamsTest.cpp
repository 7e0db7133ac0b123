// SPDX-License-Identifier: MIT
// What both programs do first: closed standard streams are held open on
// /dev/null, so that no socket or file takes their numbers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "Process.h"
#include "StandardStreams.h"

using namespace std::chrono_literals;

namespace {

TEST(StandardStreamsTest, ClosedStandardStreamsAreOpenedOnDevNull) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int fd = 0; fd <= 2; ++fd) ::close(fd);
        reserveStandardStreams();
        for (int fd = 0; fd <= 2; ++fd) {
            char target[64] = {};
            const std::string link = "/proc/self/fd/" + std::to_string(fd);
            if (::readlink(link.c_str(), target, sizeof target - 1) <= 0 ||
                std::string(target) != "/dev/null")
                ::_exit(10 + fd);
        }
        // Open ones stay as they are, and nothing else is opened.
        const int before = ::fcntl(1, F_GETFL);
        const int lowestFree = ::dup(0);
        ::close(lowestFree);
        reserveStandardStreams();
        const int next = ::dup(0);
        ::_exit(::fcntl(1, F_GETFL) == before && next == lowestFree && next > 2 ? 0 : 20);
    }
    const std::optional<int> status = testsupport::awaitChild(child, 10s);
    ASSERT_TRUE(status) << "the child did not finish";
    EXPECT_EQ(*status, 0) << "10 + n: descriptor n is not /dev/null; 20: an open one was touched";
}

}  // namespace
