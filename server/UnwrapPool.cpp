// SPDX-License-Identifier: MIT
#include "UnwrapPool.h"

#include <cryptopp/osrng.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <utility>

#include "ServerHandshake.h"
#include "TCPSocket.h"

namespace {

constexpr std::size_t kStackSize = 1024 * 1024;

}  // namespace

UnwrapPool::UnwrapPool(const CryptoPP::InvertibleRSAFunction& privateKey, int count)
    : privateKey(privateKey), readyFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (readyFd < 0) throw SocketException("TCP: Could not set up the key unwrapping");
    // A stack of their own size: the default follows the stack limit, which
    // may be anything.
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kStackSize);
    bool started = true;
    for (int i = 0; i < count && started; ++i) {
        pthread_t thread;
        started = pthread_create(&thread, &attributes, run, this) == 0;
        if (started) threads.push_back(thread);
    }
    pthread_attr_destroy(&attributes);
    if (!started) {
        shutDown();
        throw SocketException("TCP: Could not set up the key unwrapping");
    }
}

void* UnwrapPool::run(void* pool) {
    static_cast<UnwrapPool*>(pool)->work();
    return nullptr;
}

UnwrapPool::~UnwrapPool() { shutDown(); }

// A thread finishes the block it holds; blocks still queued are dropped.
void UnwrapPool::shutDown() {
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    jobsWaiting.notify_all();
    for (pthread_t thread : threads) pthread_join(thread, nullptr);
    threads.clear();
    if (readyFd >= 0) ::close(readyFd);
    readyFd = -1;
}

void UnwrapPool::submit(std::uint64_t ticket, std::string block) {
    {
        std::lock_guard<std::mutex> guard(lock);
        jobs.push_back({ticket, std::move(block)});
    }
    jobsWaiting.notify_one();
}

std::vector<UnwrapPool::Result> UnwrapPool::takeResults() {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t ignored = ::read(readyFd, &count, sizeof count);
    std::lock_guard<std::mutex> guard(lock);
    return std::exchange(results, {});
}

void UnwrapPool::work() {
    // A random source of this thread's own, as the decryption asks for one.
    CryptoPP::AutoSeededRandomPool rng;
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        jobsWaiting.wait(guard, [this] { return stopping || !jobs.empty(); });
        if (stopping) return;
        Job job = std::move(jobs.front());
        jobs.pop_front();
        guard.unlock();
        Result result{job.ticket, std::nullopt};
        try {
            result.key = securesocket::unwrapSessionKeyBlock(privateKey, rng, job.block);
        } catch (...) {
            // A block that does not unwrap fails its exchange, nothing more.
        }
        guard.lock();
        const bool first = results.empty();
        results.push_back(result);
        if (first) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t ignored = ::write(readyFd, &one, sizeof one);
        }
    }
}
