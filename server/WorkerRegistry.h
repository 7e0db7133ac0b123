// SPDX-License-Identifier: MIT
// The session slots: what the server's loop and its workers share. The
// count of running sessions, the sessions that ended since the loop's last
// pass, the lock under which both change and their lines are logged, and the
// notice by which an ending session tells the loop. Each worker holds the registry as long as it runs, so
// the registry lasts until the last of them has ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "PeerAddress.h"

class WorkerRegistry {
public:
    // sessionEndedNotice runs on the worker's thread after each end, outside
    // the lock; it may outlive the server, so it must not reach into it.
    explicit WorkerRegistry(std::function<void()> sessionEndedNotice);
    WorkerRegistry(const WorkerRegistry&) = delete;
    WorkerRegistry& operator=(const WorkerRegistry&) = delete;

    int running() const;
    // Running sessions whose peer is source.
    int runningFrom(SourceKey source) const;
    // Held by the loop while it starts a worker and announces it; the worker
    // takes it once first (awaitStart), so that its own lines follow the
    // announcement.
    std::mutex& startLock() { return lock; }
    // The caller holds startLock.
    void sessionStarted(SourceKey source) {
        ++runningSessions;
        ++fromSource[source];
    }
    void awaitStart();
    // A worker's end: counted out, its line logged, the loop woken.
    void sessionEnded(int workerId, SourceKey source);

    // "TCP: N Threads freed": the sessions that ended since the last one.
    void logPass();
    // The shutdown lines, with the sessions still running and those that
    // ended since the last pass. Sessions that end later log only their own
    // line, and nothing after that.
    void close();

    // Worker threads that have not yet returned; main must not run the
    // process's static destructors under them.
    void threadStarted() { ++liveThreads; }
    void threadEnded() { --liveThreads; }
    int threadsAlive() const { return liveThreads.load(); }

private:
    mutable std::mutex lock;
    int runningSessions = 0;
    std::unordered_map<SourceKey, int> fromSource;
    int endedSinceLastPass = 0;
    bool closed = false;
    std::atomic<int> liveThreads{0};
    const std::function<void()> sessionEndedNotice;
};
