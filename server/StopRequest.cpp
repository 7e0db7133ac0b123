// SPDX-License-Identifier: MIT
#include "StopRequest.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <utility>

#include "PosixFiles.h"

namespace stoprequest {
namespace {

struct StopRequest {
    // Set the moment the interrupt's thread has the signal, before its line
    // goes out; requested only after, so that the shutdown lines follow it.
    std::atomic<bool> taken{false};
    std::atomic<bool> requested{false};
    int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Written once, before serving is set.
    std::string gracefulLine;
    std::atomic<bool> serving{false};
    std::atomic<bool> graceful{false};
    int gracefulFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
};

void makeReadable(int fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(fd, &one, sizeof one);
}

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
    makeReadable(request.wakeFd);
    // A start waiting for the lock of the key pair or of the replay record
    // gives up at once.
    securesocket::files::abandonLockWaits();
}

bool requested() { return stopRequest().requested.load(); }

bool interruptOnItsWay() {
    if (stopRequest().taken.load()) return true;
    sigset_t pending;
    return ::sigpending(&pending) == 0 &&
           (::sigismember(&pending, SIGINT) == 1 || ::sigismember(&pending, SIGTERM) == 1);
}

int descriptor() { return stopRequest().wakeFd; }

void noteServing(std::string gracefulLine) {
    StopRequest& request = stopRequest();
    if (request.serving.load()) return;
    request.gracefulLine = std::move(gracefulLine);
    request.serving = true;
}

const std::string& gracefulLine() { return stopRequest().gracefulLine; }

bool requestGraceful(void (*announce)()) {
    StopRequest& request = stopRequest();
    if (!request.serving.load() || request.graceful.exchange(true)) return false;
    announce();
    makeReadable(request.gracefulFd);
    return true;
}

bool gracefulRequested() { return stopRequest().graceful.load(); }

int gracefulDescriptor() { return stopRequest().gracefulFd; }

}  // namespace stoprequest
