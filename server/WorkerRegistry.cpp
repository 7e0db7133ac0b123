// SPDX-License-Identifier: MIT
#include "WorkerRegistry.h"

#include <cstdint>
#include <string>
#include <utility>

#include "Log.h"

namespace {

// Counts running sessions, in total and per source, and logs under the same lock that guards the
// counts. sessionEnded takes back what sessionStarted added and raises endedSinceLastPass, which
// logPass and close report and reset.
std::string threadsFreed(int count) { return "TCP: " + std::to_string(count) + " Threads freed"; }

}  // namespace

WorkerRegistry::WorkerRegistry(std::function<void()> notice) : sessionEndedNotice(std::move(notice)) {}

int WorkerRegistry::running() const {
    std::lock_guard<std::mutex> guard(lock);
    return runningSessions;
}

int WorkerRegistry::runningFrom(SourceKey source) const {
    std::lock_guard<std::mutex> guard(lock);
    auto found = fromSource.find(source);
    return found == fromSource.end() ? 0 : found->second;
}

// Blocks while the loop holds startLock, then lets go at once; the wait is the whole effect.
void WorkerRegistry::awaitStart() { std::lock_guard<std::mutex> guard(lock); }

void WorkerRegistry::sessionEnded(int workerId, SourceKey source) {
    {
        std::lock_guard<std::mutex> guard(lock);
        --runningSessions;
        // An entry is erased at zero, so the map holds only sources with running sessions: of two
        // sessions, the first end leaves 1, the second removes the entry.
        if (auto found = fromSource.find(source); found != fromSource.end() && --found->second == 0)
            fromSource.erase(found);
        if (!closed) ++endedSinceLastPass;
        logLine("TCP: Worker " + std::to_string(workerId) + ": connection terminated");
    }
    // The lock is not recursive, so a notice that called running() would deadlock if it ran inside
    // the block above.
    sessionEndedNotice();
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
