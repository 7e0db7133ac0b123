// SPDX-License-Identifier: MIT
// The replay record of servers on several machines: one PostgreSQL table that
// every instance consults, keyed by (key-pair fingerprint, block digest).
// A block is admitted by one INSERT ... ON CONFLICT DO NOTHING under
// synchronous commit, and the row count decides: of two instances that offer
// one block at the same moment, the database lets exactly one insert it, and
// neither is told "admitted" before the row is durable.
//
// Admission never stalls the caller: a bounded pool of connections, each on a
// thread of its own, takes the blocks, and the caller either waits with a
// deadline or is told, on the thread that decided, once the verdict is in.
//
// The store fails closed. While no connection is up it is unavailable: the
// server refuses new clients before its public key, and a block offered
// meanwhile is answered unavailable at once. Each thread reconnects with a
// backoff, so the store serves again as soon as the database is back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

struct pg_conn;  // libpq's PGconn

// A start the store refuses: the setting, the credentials or the table. The
// text is the server's line, and it never carries a password.
class ReplayStoreRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws ReplayStoreRefused when uri is no libpq connection string, or when
// it carries a password: passwords stay in a .pgpass or service file, where
// neither the configuration nor the log shows them.
void checkReplayStoreUri(const std::string& uri);

class PostgresReplayStore {
private:
    // An eventfd, closed with its owner.
    class EventFd {
    public:
        explicit EventFd(int flags);
        ~EventFd();
        EventFd(const EventFd&) = delete;
        EventFd& operator=(const EventFd&) = delete;
        int get() const { return fd; }
        void add(std::uint64_t count) const;
        // Takes one count (all of them, unless a semaphore); false when none.
        bool take() const;

    private:
        int fd;
    };

public:
    enum class Verdict { pending, admitted, replayed, unavailable };
    using Clock = std::chrono::steady_clock;

    // The answer for one block, decided once by a connection thread.
    class Admission {
    public:
        explicit Admission(std::function<void()> decided);
        Admission(const Admission&) = delete;
        Admission& operator=(const Admission&) = delete;

        Verdict verdict() const { return result.load(); }

    private:
        friend class PostgresReplayStore;
        void decide(Verdict verdict);

        const std::function<void()> decided;
        std::atomic<Verdict> result{Verdict::pending};
    };

    struct Settings {
        std::string uri;
        // The fingerprint of the key pair whose blocks these are.
        std::string keyPair;
        int connections = 4;
        // Blocks waiting for a connection; one more is answered unavailable.
        std::size_t queueLimit = 64;
        std::chrono::milliseconds connectLimit{5000};
        std::chrono::milliseconds firstRetry{50};
        std::chrono::milliseconds longestRetry{1000};
        // Readable once the server is asked to stop: a connection still
        // being made gives up then, the first one at start included.
        int interruptDescriptor = -1;
    };

    // Checks the URI, connects once and makes sure the table is there. Throws
    // ReplayStoreRefused when the database answers but refuses the
    // credentials, the database or the table. A database that does not
    // answer is no refusal: the store starts unavailable and keeps trying.
    explicit PostgresReplayStore(Settings settings);
    // Stops the connection threads; admissions still queued are answered
    // unavailable.
    ~PostgresReplayStore();
    PostgresReplayStore(const PostgresReplayStore&) = delete;
    PostgresReplayStore& operator=(const PostgresReplayStore&) = delete;

    // False while no connection to the database is up.
    bool available() const { return connectionsUp.load() > 0; }
    // Offers the 128-byte session-key block; never blocks on the database.
    // decided runs once the verdict is in, on the thread that decided it:
    // a connection thread, or the caller's own when it is decided at once.
    std::shared_ptr<Admission> submit(
        const std::string& block, std::function<void()> decided = [] {});

    // The table, for operators and tests.
    static const char* const kTable;

private:
    struct Connection;
    struct Job {
        std::string digest;
        std::shared_ptr<Admission> admission;
    };

    void serve(int slot);
    void pauseBeforeRetry(std::chrono::milliseconds pause);
    bool connect(Connection& connection, std::string& reason);
    bool prepare(Connection& connection, std::string& reason);
    bool takeJob(Job& job);
    void decideJob(Connection& connection, Job& job);
    // The answer to the query sent on pg is at hand; false for a stop or a
    // lost connection.
    bool awaitAnswer(pg_conn* pg);
    void connectionUp();
    void connectionLost(const std::string& reason);
    void failQueuedJobs();

    const Settings settings;
    EventFd jobs;     // a semaphore: one count per queued job
    EventFd stopped;  // readable once the store stops
    std::mutex queueLock;
    std::deque<Job> queue;
    std::atomic<int> connectionsUp{0};
    std::vector<std::unique_ptr<Connection>> connections;
    std::atomic<bool> stopping{false};
    // A connection gave up because the server was asked to stop.
    std::atomic<bool> interrupted{false};
    std::vector<std::thread> threads;
};
