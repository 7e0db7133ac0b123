// SPDX-License-Identifier: MIT
#include "WorkerPool.h"

#include <pthread.h>

#include <utility>

#include "StartThread.h"

// Runs sessions on up to capacity detached threads fed from one queue. start queues a context and
// wakes a thread; serveSessions takes it out, runs it with the lock released, then looks for the
// next. The queue and counts change only under the lock in Shared, which each thread keeps alive
// through its own shared_ptr.
WorkerPool::WorkerPool(int threads) : shared(std::make_shared<Shared>()) {
    std::lock_guard<std::mutex> guard(shared->lock);
    shared->capacity = threads;
    while (shared->threads < threads && addThread(shared)) {
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> guard(shared->lock);
        shared->stopping = true;
    }
    shared->work.notify_all();
}

bool WorkerPool::start(std::unique_ptr<WorkerContext>& context) {
    {
        std::lock_guard<std::mutex> guard(shared->lock);
        // Queued contexts already have a claim on a free thread: with 4 threads, 2 in session and
        // 2 waiting, this is 0, so another thread is needed.
        const int outOfSession =
            shared->threads - shared->inSession - static_cast<int>(shared->waiting.size());
        if (outOfSession <= 0 && shared->threads < shared->capacity && !addThread(shared)) return false;
        shared->waiting.push_back(std::move(context));
    }
    shared->work.notify_one();
    return true;
}

int WorkerPool::threadCount() const {
    std::lock_guard<std::mutex> guard(shared->lock);
    return shared->threads;
}

// The caller holds the lock. Detached: nobody ever waits on a session.
bool WorkerPool::addThread(const std::shared_ptr<Shared>& shared) {
    auto held = std::make_unique<std::shared_ptr<Shared>>(shared);
    // A session's depth is the library's, so its stack is the system's default.
    if (!securesocket::startThread(run, held.get(), 0, securesocket::ThreadEnd::detached)) return false;
    // From here run owns the heap-held pointer and deletes it; had the start failed, held would
    // have.
    held.release();
    ++shared->threads;
    return true;
}

void* WorkerPool::run(void* argument) {
    const std::unique_ptr<std::shared_ptr<Shared>> shared(static_cast<std::shared_ptr<Shared>*>(argument));
    serveSessions(**shared);
    return nullptr;
}

void WorkerPool::serveSessions(Shared& shared) {
    std::unique_lock<std::mutex> guard(shared.lock);
    for (;;) {
        shared.work.wait(guard, [&] { return shared.stopping || !shared.waiting.empty(); });
        // Stopping alone does not end a thread: contexts still queued are served first.
        if (shared.waiting.empty()) break;
        std::unique_ptr<WorkerContext> context = std::move(shared.waiting.front());
        shared.waiting.pop_front();
        ++shared.inSession;
        guard.unlock();
        runSession(context.release());
        guard.lock();
        --shared.inSession;
    }
    --shared.threads;
}
