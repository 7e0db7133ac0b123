// SPDX-License-Identifier: MIT
#include "CryptoPool.h"

#include <utility>

#include "StartThread.h"
#include "TCPSocket.h"

namespace {

const char* const kSetUpFailure = "TCP: Could not set up the key unwrapping";

}  // namespace

CryptoPool::CryptoPool(const CryptoPP::InvertibleRSAFunction& privateKey, int count,
                       std::function<void()> resultsWaiting)
    : privateKey(privateKey), resultsWaiting(std::move(resultsWaiting)) {
    try {
        startThreads(count);
    } catch (...) {
        shutDown();
        throw SocketException(kSetUpFailure);
    }
}

// The random sources are made here, before any thread runs: one that cannot
// be seeded (no descriptor for the system's source, say) fails the start
// instead of ending the process on a thread of its own.
void CryptoPool::startThreads(int count) {
    threads.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) threads.push_back(std::make_unique<Thread>(*this));
    for (const std::unique_ptr<Thread>& thread : threads) {
        if (!securesocket::startThread(run, thread.get(), securesocket::kOwnStackSize,
                                       securesocket::ThreadEnd::joinable, &thread->id))
            throw SocketException(kSetUpFailure);
        thread->started = true;
    }
}

void* CryptoPool::run(void* thread) {
    Thread& own = *static_cast<Thread*>(thread);
    own.pool.work(own.rng);
    return nullptr;
}

CryptoPool::~CryptoPool() { shutDown(); }

// A thread finishes the job it holds; jobs still queued are dropped.
void CryptoPool::shutDown() {
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    jobsWaiting.notify_all();
    for (const std::unique_ptr<Thread>& thread : threads)
        if (thread->started) pthread_join(thread->id, nullptr);
    threads.clear();
}

void CryptoPool::unwrap(std::uint64_t ticket, std::string block) {
    submit({ticket, true, std::move(block), {}});
}

void CryptoPool::readPeerKey(std::uint64_t ticket, std::string peerKeyText,
                             const securesocket::wire::SessionKey& own) {
    submit({ticket, false, std::move(peerKeyText), own});
}

void CryptoPool::submit(Job job) {
    {
        std::lock_guard<std::mutex> guard(lock);
        jobs.push_back(std::move(job));
    }
    jobsWaiting.notify_one();
}

std::vector<CryptoPool::Result> CryptoPool::takeResults() {
    std::lock_guard<std::mutex> guard(lock);
    return std::exchange(results, {});
}

void CryptoPool::work(CryptoPP::RandomNumberGenerator& rng) {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        jobsWaiting.wait(guard, [this] { return stopping || !jobs.empty(); });
        if (stopping) return;
        Job job = std::move(jobs.front());
        jobs.pop_front();
        guard.unlock();
        Result result = outcomeOf(job, rng);
        guard.lock();
        const bool first = results.empty();
        results.push_back(std::move(result));
        // Under the lock: results taken meanwhile would leave a notice
        // for nothing.
        if (first) resultsWaiting();
    }
}

// Whatever a job holds fails its exchange, nothing more: the result then
// carries no key.
CryptoPool::Result CryptoPool::outcomeOf(const Job& job, CryptoPP::RandomNumberGenerator& rng) const {
    if (job.unwrap) {
        Unwrapped unwrapped;
        try {
            unwrapped.key = securesocket::unwrapSessionKeyBlock(privateKey, rng, job.bytes);
        } catch (...) {
        }
        return {job.ticket, std::move(unwrapped)};
    }
    try {
        return {job.ticket, securesocket::peerKeyWork(job.bytes, job.own, rng)};
    } catch (...) {
        return {job.ticket, securesocket::PeerKeyWork{}};
    }
}
