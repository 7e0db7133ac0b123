// SPDX-License-Identifier: MIT
#include "WorkerRegistry.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "Log.h"
#include "TCPSocket.h"

namespace {

// Counts the running sessions under one lock, in total and per source, and wakes the loop through
// an eventfd. A session is counted in while the loop holds that lock and counted out by
// sessionEnded. Those that ended add up until logPass or close logs the number and resets it.
std::string threadsFreed(int count) { return "TCP: " + std::to_string(count) + " Threads freed"; }

}  // namespace

WorkerRegistry::WorkerRegistry() : wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (wakeFd < 0) throw SocketException("TCP: Could not set up the session slots");
}

WorkerRegistry::~WorkerRegistry() { ::close(wakeFd); }

void WorkerRegistry::drainWakeUps() {
    std::uint64_t count = 0;
    // One read returns the whole count and clears it: after three sessions end it yields 3, and
    // the next read fails at once because the descriptor does not block.
    while (::read(wakeFd, &count, sizeof count) > 0) {
    }
}

int WorkerRegistry::running() const {
    std::lock_guard<std::mutex> guard(lock);
    return runningSessions;
}

int WorkerRegistry::runningFrom(std::uint32_t source) const {
    std::lock_guard<std::mutex> guard(lock);
    auto found = fromSource.find(source);
    return found == fromSource.end() ? 0 : found->second;
}

void WorkerRegistry::awaitStart() { std::lock_guard<std::mutex> guard(lock); }

void WorkerRegistry::sessionEnded(int workerId, std::uint32_t source) {
    {
        std::lock_guard<std::mutex> guard(lock);
        --runningSessions;
        // The entry goes with the source's last session, so the map does not grow with every
        // address ever seen: 2 becomes 1 and stays, 1 becomes 0 and is erased.
        if (auto found = fromSource.find(source); found != fromSource.end() && --found->second == 0)
            fromSource.erase(found);
        if (!closed) ++endedSinceLastPass;
        logLine("TCP: Worker " + std::to_string(workerId) + ": connection terminated");
    }
    // Written after the lock is released and the counts are lowered, so the woken loop finds them
    // up to date and need not wait for this thread.
    const std::uint64_t one = 1;
    // Full only after 2^64 - 1 unread wake-ups: the loop is woken either way.
    [[maybe_unused]] const ssize_t ignored = ::write(wakeFd, &one, sizeof one);
}

void WorkerRegistry::logPass() {
    std::lock_guard<std::mutex> guard(lock);
    logLine(threadsFreed(endedSinceLastPass));
    endedSinceLastPass = 0;
}

void WorkerRegistry::close() {
    std::lock_guard<std::mutex> guard(lock);
    logLine("TCP: Running Threads:");
    logLine(threadsFreed(runningSessions));
    logLine("TCP: Stopped Threads:");
    logLine(threadsFreed(endedSinceLastPass));
    endedSinceLastPass = 0;
    closed = true;
    // Sessions cut off with the process must not have their last words
    // follow these lines.
    closeLog();
}
