// SPDX-License-Identifier: MIT
// The RSA work of the key exchanges on a few threads of their own, so that
// the event loop goes on driving every other exchange meanwhile: reading and
// checking a peer's public key and wrapping the own session key under it,
// and unwrapping a peer's block with the private key. The loop hands in a
// job with a ticket; the pool says when results wait, and the loop takes
// them on its own thread.
#pragma once

#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ServerHandshake.h"
#include "WireFormat.h"

class CryptoPool {
public:
    struct Unwrapped {
        // Nothing for a block that does not unwrap.
        std::optional<securesocket::wire::SessionKey> key;
    };
    struct Result {
        std::uint64_t ticket;
        // Of the kind its job was: an unwrap or the peer-key work.
        std::variant<Unwrapped, securesocket::PeerKeyWork> outcome;
    };

    // Throws SocketException when the threads or their random sources cannot
    // be made. privateKey must outlive the pool. resultsWaiting runs on a
    // pool thread whenever a result comes while none waited: it must be safe
    // there, and quick (it holds the pool up).
    CryptoPool(const CryptoPP::InvertibleRSAFunction& privateKey, int threads,
               std::function<void()> resultsWaiting);
    ~CryptoPool();
    CryptoPool(const CryptoPool&) = delete;
    CryptoPool& operator=(const CryptoPool&) = delete;

    // securesocket::unwrapSessionKeyBlock on block.
    void unwrap(std::uint64_t ticket, std::string block);
    // securesocket::peerKeyWork on a peer's key text and the own key.
    void readPeerKey(std::uint64_t ticket, std::string peerKeyText,
                     const securesocket::wire::SessionKey& own);
    // Every result that has come since the last call, in the order they came.
    std::vector<Result> takeResults();

private:
    struct Job {
        std::uint64_t ticket;
        bool unwrap;
        // The block to unwrap, or the peer's key text.
        std::string bytes;
        securesocket::wire::SessionKey own;
    };
    // One thread with its random source: the operations ask for one, and
    // none may be shared between threads.
    struct Thread {
        explicit Thread(CryptoPool& pool) : pool(pool) {}
        CryptoPool& pool;
        CryptoPP::AutoSeededRandomPool rng;
        pthread_t id{};
        bool started = false;
    };
    static void* run(void* thread);
    void startThreads(int count);
    void submit(Job job);
    void work(CryptoPP::RandomNumberGenerator& rng);
    Result outcomeOf(const Job& job, CryptoPP::RandomNumberGenerator& rng) const;
    void shutDown();

    const CryptoPP::InvertibleRSAFunction& privateKey;
    std::mutex lock;
    std::condition_variable jobsWaiting;
    std::deque<Job> jobs;
    std::vector<Result> results;
    bool stopping = false;
    const std::function<void()> resultsWaiting;
    std::vector<std::unique_ptr<Thread>> threads;
};
