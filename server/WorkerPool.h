// SPDX-License-Identifier: MIT
// The threads that run the sessions, kept from one session to the next. A
// session then starts with a wake-up, not with a thread's creation and its
// end (a stack mapped, its guard page set, its memory given back with a
// flush of every core's address cache), all of it on the loop's time.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "Worker.h"

class WorkerPool {
public:
    // Starts up to threads threads now, and never holds more; none yet is
    // no failure, start tries again.
    explicit WorkerPool(int threads);
    // Idle threads end now; a thread in a session ends after it.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The session runs on a thread that is not in a session, or one that is
    // made for it if there is none and the pool has room. With every thread
    // taken it waits for the first to finish its session: the caller starts
    // no more sessions than the pool has threads, so one of them is only
    // finishing. False, with the context still the caller's, when the pool
    // has no thread at all and none can be made.
    bool start(std::unique_ptr<WorkerContext>& context);
    // The threads made so far.
    int threadCount() const;

private:
    // What the threads share with the pool; each thread holds it as long as
    // it runs, so a thread in a session outlives the pool safely.
    struct Shared {
        std::mutex lock;
        std::condition_variable work;
        std::deque<std::unique_ptr<WorkerContext>> waiting;
        int threads = 0;
        int capacity = 0;
        int inSession = 0;
        bool stopping = false;
    };

    static bool addThread(const std::shared_ptr<Shared>& shared);
    static void* run(void* shared);
    static void serveSessions(Shared& shared);

    std::shared_ptr<Shared> shared;
};
