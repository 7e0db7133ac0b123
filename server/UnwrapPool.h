// SPDX-License-Identifier: MIT
// The RSA private-key step of the key exchanges on a few threads of their
// own, so that the event loop goes on driving every other exchange while
// blocks are unwrapped. The loop hands in a block with a ticket; the result
// comes back through a descriptor that the loop watches, and the loop takes
// the results on its own thread.
#pragma once

#include <cryptopp/rsa.h>
#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "WireFormat.h"

class UnwrapPool {
public:
    struct Result {
        std::uint64_t ticket;
        // Nothing for a block that does not unwrap.
        std::optional<securesocket::wire::SessionKey> key;
    };

    // Throws SocketException when the threads or the descriptor cannot be
    // made. privateKey must outlive the pool.
    UnwrapPool(const CryptoPP::InvertibleRSAFunction& privateKey, int threads);
    ~UnwrapPool();
    UnwrapPool(const UnwrapPool&) = delete;
    UnwrapPool& operator=(const UnwrapPool&) = delete;

    void submit(std::uint64_t ticket, std::string block);
    // Readable while results wait.
    int readyDescriptor() const { return readyFd; }
    // Every result that has come since the last call, in the order they came.
    std::vector<Result> takeResults();

private:
    struct Job {
        std::uint64_t ticket;
        std::string block;
    };
    static void* run(void* pool);
    void work();
    void shutDown();

    const CryptoPP::InvertibleRSAFunction& privateKey;
    std::mutex lock;
    std::condition_variable jobsWaiting;
    std::deque<Job> jobs;
    std::vector<Result> results;
    bool stopping = false;
    int readyFd = -1;
    std::vector<pthread_t> threads;
};
