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
// The store fails closed. While no connection is up, while the database
// leaves an admission unanswered past its bound, and while the role or the
// table fails a check, it is unavailable: the server refuses new clients
// before its public key, and a block offered meanwhile is answered
// unavailable at once. Each thread reconnects with a backoff, and checks the
// role and the table anew at every connection, so the store serves again as
// soon as the database is back and sound.
//
// The server never makes the table, and refuses a role that could weaken it:
// an administrator makes it once (initReplayStore), in a schema of their own,
// and grants the server's role SELECT and INSERT on it and nothing more.
//
// The rows taken over from file records (takeIn) keep the 16 bytes of the
// digest that the file kept; a block is refused when the table holds either
// its whole digest or those first 16 bytes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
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
    enum class Verdict { pending, admitted, replayed, unavailable, full };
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
        // From the submission to the verdict: past it the block is refused
        // and the store counts as unreachable until a connection is made anew.
        std::chrono::milliseconds admissionLimit{5000};
        // The rows of the key pair that the store takes; past them every
        // block is refused as full. Counted, not exactly: see rowsOfThePair.
        std::uint64_t limit = UINT64_MAX;
        std::chrono::milliseconds firstRetry{50};
        std::chrono::milliseconds longestRetry{1000};
        // Readable once the server is asked to stop: a connection still
        // being made gives up then, the first one at start included.
        int interruptDescriptor = -1;
    };

    // Checks the URI, connects once and checks the role and the table. Throws
    // ReplayStoreRefused when the database answers but refuses the
    // credentials or the database, or a check fails. A database that does not
    // answer is no refusal: the store starts unavailable and keeps trying.
    explicit PostgresReplayStore(Settings settings);
    // Stops the connection threads; admissions still queued are answered
    // unavailable.
    ~PostgresReplayStore();
    PostgresReplayStore(const PostgresReplayStore&) = delete;
    PostgresReplayStore& operator=(const PostgresReplayStore&) = delete;

    // False while no block can be admitted: no connection is up, the
    // database has left one unanswered past its bound, or a check failed.
    bool available() const { return reachable.load(); }
    // Past its limit of rows for the key pair.
    bool full() const { return counted.load() >= settings.limit; }
    // Offers the 128-byte session-key block; never blocks on the database.
    // decided runs once the verdict is in, on the thread that decided it:
    // a connection thread, or the caller's own when it is decided at once.
    std::shared_ptr<Admission> submit(
        const std::string& block, std::function<void()> decided = [] {});

    // Takes the 16-byte digests of a file record of keyPair into the table,
    // on a connection of its own, before the store admits anything. Throws
    // ReplayStoreRefused when the database does not take them all.
    void takeIn(const std::string& keyPair, const std::string& digests16);

    // The schema-qualified table and its schema, for operators and tests.
    static const char* const kTable;
    static const char* const kSchema;
    // How many rows of the key pair the store counts now.
    std::uint64_t rowsOfThePair() const { return counted.load(); }

    // For a start's check: connects to uri as the server would and runs the
    // checks of the role and the table, changing nothing. The lines a start
    // would refuse with, none when it would start; a database that does not
    // answer gives one line that says so.
    static std::vector<std::string> inspect(const std::string& uri);
    // How every line about a store out of reach begins, and whether one of
    // inspect's lines is such a line rather than a refusal.
    static constexpr const char* kUnreachable = "TCP: Replay store unreachable: ";
    static bool tellsUnreachable(const std::string& line) { return line.rfind(kUnreachable, 0) == 0; }

    // The administrator's set-up: on a connection to uri as an administrator,
    // makes the schema and the table (or takes over the table a server made
    // in an earlier release) and grants role exactly what it needs. The lines
    // that say what was done; throws ReplayStoreRefused with the reason.
    static std::vector<std::string> initReplayStore(const std::string& uri, const std::string& role);

private:
    struct Connection;
    struct Job {
        std::string digest;
        std::shared_ptr<Admission> admission;
        Clock::time_point deadline;
    };

    void serve(int slot);
    void pauseBeforeRetry(std::chrono::milliseconds pause);
    // False with the reason; refused tells a database that answered and
    // refused (the role, the table) from one that did not.
    bool connect(Connection& connection, std::string& reason, bool& refused);
    bool prepare(Connection& connection, std::string& reason, bool& refused);
    // False, with the reason, when the count fails; answered tells whether
    // the database answered it.
    bool countWhenDue(pg_conn* pg, std::string& reason, bool& answered);
    bool takeJob(Job& job);
    void decideJob(Connection& connection, Job& job);
    void dropConnection(Connection& connection);
    bool connectionUp(Connection& connection);
    void connectionLost(const std::string& reason);
    // The database answers no more in time, or refuses what it answered:
    // no block is admitted until a connection is made and checked anew.
    void markUnreachable(const std::string& line);
    void markRefused(const std::string& reason);
    void failQueuedJobs();

    const Settings settings;
    EventFd jobs;     // a semaphore: one count per queued job
    EventFd stopped;  // readable once the store stops
    std::mutex queueLock;
    std::deque<Job> queue;
    std::atomic<int> connectionsUp{0};
    std::atomic<bool> reachable{false};
    // Raised when every connection must be made and checked anew.
    std::atomic<unsigned> generation{0};
    std::mutex stateLock;                // the reachable state's changes and their lines
    std::set<std::string> toldRefusals;  // since the store was last reachable
    std::atomic<std::uint64_t> counted{0};
    std::atomic<Clock::rep> lastCount{0};
    std::vector<std::unique_ptr<Connection>> connections;
    std::atomic<bool> stopping{false};
    // A connection gave up because the server was asked to stop.
    std::atomic<bool> interrupted{false};
    std::vector<std::thread> threads;
};
