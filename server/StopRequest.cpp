// SPDX-License-Identifier: MIT
#include "StopRequest.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>

#include "PosixFiles.h"

namespace stoprequest {
namespace {

struct StopRequest {
    // Set the moment the interrupt's thread has the signal, before its line
    // goes out; requested only after, so that the shutdown lines follow it.
    std::atomic<bool> taken{false};
    std::atomic<bool> requested{false};
    int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
};

StopRequest& stopRequest() {
    static StopRequest* const request = new StopRequest();
    return *request;
}

}  // namespace

void prepare() { stopRequest(); }

void noteInterruptTaken() { stopRequest().taken = true; }

void request() {
    StopRequest& request = stopRequest();
    request.requested = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(request.wakeFd, &one, sizeof one);
    // A start waiting for the lock of the key pair or of the replay record
    // gives up at once.
    securesocket::files::abandonLockWaits();
}

bool requested() { return stopRequest().requested.load(); }

bool interruptOnItsWay() {
    if (stopRequest().taken.load()) return true;
    sigset_t pending;
    return ::sigpending(&pending) == 0 && ::sigismember(&pending, SIGINT) == 1;
}

int descriptor() { return stopRequest().wakeFd; }

}  // namespace stoprequest
