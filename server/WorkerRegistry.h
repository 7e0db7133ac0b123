// SPDX-License-Identifier: MIT
// The registry of the server's worker threads in one place: the lock that
// guards it, the condition a finishing worker signals, the count of active
// workers and their handles, the closed flag and the count of threads still
// alive. Workers may outlive the server object, so the registry lasts as long
// as the process.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <list>

class WorkerRegistry {
public:
    WorkerRegistry() = default;
    WorkerRegistry(const WorkerRegistry&) = delete;
    WorkerRegistry& operator=(const WorkerRegistry&) = delete;

    // The pair every WorkerContext carries.
    pthread_mutex_t* mutex() { return &lock; }
    pthread_cond_t* condition() { return &workerFinished; }

    // Waits for a finishing worker's signal until deadline (CLOCK_REALTIME);
    // pthread_cond_timedwait's result. The caller holds the lock.
    int waitUntil(const timespec& deadline);
    // Wakes the accept loop. The caller has released the lock.
    void signalWorkerFinished();

    // The caller holds the lock for these.
    int getActiveWorkers() const { return activeWorkers; }
    void setActiveWorkers(int count) { activeWorkers = count; }
    std::list<pthread_t*>& getRunningThreads() { return runningThreads; }
    std::list<pthread_t*>& getStoppedThreads() { return stoppedThreads; }
    // True once the accept loop has shut down and released both handle
    // lists. Workers finishing after that leave the lists and their owner
    // alone.
    bool isClosed() const { return closed; }
    void close() { closed = true; }

    // Worker threads that have been started and have not yet reached their
    // end; no lock needed. main must not run the process's static
    // destructors under them.
    void threadStarted() { ++liveThreads; }
    void threadEnded() { --liveThreads; }
    int threadsAlive() const { return liveThreads.load(); }

private:
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t workerFinished = PTHREAD_COND_INITIALIZER;
    int activeWorkers = 0;
    std::list<pthread_t*> runningThreads;
    std::list<pthread_t*> stoppedThreads;
    bool closed = false;
    std::atomic<int> liveThreads{0};
};

// The registry of the process, which has one server. Never destroyed:
// workers that outlive the server still lock, signal and read it while the
// process ends.
WorkerRegistry& workerRegistry();

// Holds the registry's lock for as long as it lives.
class RegistryLock {
public:
    RegistryLock() { pthread_mutex_lock(workerRegistry().mutex()); }
    ~RegistryLock() { pthread_mutex_unlock(workerRegistry().mutex()); }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;
};
