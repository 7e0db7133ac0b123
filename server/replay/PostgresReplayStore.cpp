// SPDX-License-Identifier: MIT
#include "PostgresReplayStore.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "BlockDigest.h"
#include "Log.h"
#include "WaitTime.h"

namespace {

using Clock = PostgresReplayStore::Clock;
using securesocket::millisecondsUntil;

struct FinishConnection {
    void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct ClearResult {
    void operator()(PGresult* result) const { PQclear(result); }
};
struct FreeOptions {
    void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};
using Result = std::unique_ptr<PGresult, ClearResult>;

const char* const kAdmitStatement = "securesocket_admit";

// libpq's messages span lines; the log takes one line per event.
std::string oneLine(const char* message) {
    std::string text = message ? message : "";
    for (char& c : text)
        if (c == '\n' || c == '\t' || c == '\r') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// Settings the server wants on every connection, which the URI (the last
// entry, expanded) may override: its name in pg_stat_activity, and
// keep-alives so that a peer machine that vanished is noticed by a
// connection at rest.
struct ConnectParameters {
    std::vector<const char*> keywords;
    std::vector<const char*> values;
    explicit ConnectParameters(const std::string& uri, const char* connectTimeout = nullptr) {
        add("application_name", "securesocket-server");
        add("keepalives_idle", "5");
        add("keepalives_interval", "2");
        add("keepalives_count", "3");
        if (connectTimeout) add("connect_timeout", connectTimeout);
        add("dbname", uri.c_str());
        add(nullptr, nullptr);
    }
    void add(const char* keyword, const char* value) {
        keywords.push_back(keyword);
        values.push_back(value);
    }
};

// Polls until one of the descriptors is ready or the deadline passes; the
// ready ones have revents set. False when the deadline came first.
bool pollUntil(std::vector<pollfd>& descriptors, Clock::time_point deadline) {
    for (;;) {
        for (pollfd& descriptor : descriptors) descriptor.revents = 0;
        const int ready = ::poll(descriptors.data(), descriptors.size(), millisecondsUntil(deadline));
        if (ready > 0) return true;
        if (ready == 0 && Clock::now() >= deadline) return false;
        if (ready < 0 && errno != EINTR) return false;
    }
}

bool succeeded(const Result& result, ExecStatusType expected) {
    return result && PQresultStatus(result.get()) == expected;
}

// The same, with the connection's reason when it did not.
bool succeeded(const Result& result, ExecStatusType expected, PGconn* pg, std::string& reason) {
    if (succeeded(result, expected)) return true;
    reason = oneLine(PQerrorMessage(pg));
    return false;
}

bool checked(bool condition, const std::string& otherwise, std::string& reason) {
    if (!condition && reason.empty()) reason = otherwise;
    return condition;
}

bool command(PGconn* pg, const std::string& sql, std::string& reason) {
    return succeeded(Result(PQexec(pg, sql.c_str())), PGRES_COMMAND_OK, pg, reason);
}

// The first column of the first row, "" when there is none or the query failed.
std::string answer(PGconn* pg, const std::string& sql, std::string& reason) {
    Result result(PQexec(pg, sql.c_str()));
    if (!succeeded(result, PGRES_TUPLES_OK, pg, reason) || PQntuples(result.get()) < 1) return "";
    return PQgetvalue(result.get(), 0, 0);
}

// Another server creating the table at the same moment is no failure.
bool createTable(PGconn* pg, std::string& reason) {
    Result result(PQexec(pg, (std::string("CREATE TABLE IF NOT EXISTS ") + PostgresReplayStore::kTable +
                              " (key_pair text NOT NULL, block_digest bytea NOT NULL,"
                              " PRIMARY KEY (key_pair, block_digest))")
                                 .c_str()));
    const char* state = result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
    if (state && (std::strcmp(state, "23505") == 0 || std::strcmp(state, "42P07") == 0)) return true;
    return succeeded(result, PGRES_COMMAND_OK, pg, reason);
}

// A table made by hand without its key would admit every block, replays
// too: ON CONFLICT finds no conflict where nothing is unique. Planning the
// admission (EXPLAIN runs nothing) fails unless a unique key on exactly
// these columns exists.
bool hasTheKeyOfOneAdmission(PGconn* pg, std::string& reason) {
    Result plan(PQexec(pg, (std::string("EXPLAIN EXECUTE ") + kAdmitStatement + " ('', '\\x')").c_str()));
    if (succeeded(plan, PGRES_TUPLES_OK)) return true;
    const char* state = plan ? PQresultErrorField(plan.get(), PG_DIAG_SQLSTATE) : nullptr;
    if (state && std::strcmp(state, "42P10") == 0) {
        reason = std::string("the table ") + PostgresReplayStore::kTable +
                 " has no unique key on (key_pair, block_digest), so it could not tell a replay";
        return false;
    }
    reason = oneLine(PQerrorMessage(pg));
    return false;
}

}  // namespace

const char* const PostgresReplayStore::kTable = "seen_key_blocks";

struct PostgresReplayStore::Connection {
    std::unique_ptr<PGconn, FinishConnection> pg;
};

void checkReplayStoreUri(const std::string& uri) {
    char* error = nullptr;
    std::unique_ptr<PQconninfoOption, FreeOptions> options(PQconninfoParse(uri.c_str(), &error));
    if (!options) {
        // libpq's reason quotes the part it could not read, which may be a
        // password: it is not shown.
        PQfreemem(error);
        throw ReplayStoreRefused(
            "TCP: The replay-store setting is no PostgreSQL connection URI that libpq can read");
    }
    for (const PQconninfoOption* option = options.get(); option->keyword; ++option) {
        if (std::strcmp(option->keyword, "password") == 0 && option->val && *option->val)
            throw ReplayStoreRefused(
                "TCP: The replay-store URI carries a password; keep it in a .pgpass or service file instead");
    }
}

PostgresReplayStore::EventFd::EventFd(int flags) : fd(::eventfd(0, flags | EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "TCP: Could not create an eventfd");
}

PostgresReplayStore::EventFd::~EventFd() { ::close(fd); }

void PostgresReplayStore::EventFd::add(std::uint64_t count) const {
    // Fails only when the counter would overflow, which a count of jobs
    // never reaches.
    while (::write(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

bool PostgresReplayStore::EventFd::take() const {
    std::uint64_t count = 0;
    ssize_t n;
    while ((n = ::read(fd, &count, sizeof count)) < 0 && errno == EINTR) {
    }
    return n == sizeof count;
}

PostgresReplayStore::Admission::Admission(std::function<void()> decided) : decided(std::move(decided)) {}

void PostgresReplayStore::Admission::decide(Verdict verdict) {
    Verdict expected = Verdict::pending;
    if (!result.compare_exchange_strong(expected, verdict)) return;
    decided();
}

PostgresReplayStore::PostgresReplayStore(Settings chosen)
    : settings(std::move(chosen)), jobs(EFD_SEMAPHORE), stopped(0) {
    checkReplayStoreUri(settings.uri);
    for (int i = 0; i < std::max(1, settings.connections); ++i)
        connections.push_back(std::make_unique<Connection>());

    std::string reason;
    if (connect(*connections.front(), reason)) {
        connectionsUp = 1;
    } else if (!interrupted) {
        // The database answers pings, so it is there and refused this server.
        const ConnectParameters ping(settings.uri, "5");
        if (PQpingParams(ping.keywords.data(), ping.values.data(), 1) == PQPING_OK)
            throw ReplayStoreRefused("TCP: The replay store refused the server: " + reason);
        logLine("TCP: Replay store unreachable: " + reason);
    }
    for (int slot = 0; slot < static_cast<int>(connections.size()); ++slot)
        threads.emplace_back([this, slot] { serve(slot); });
}

PostgresReplayStore::~PostgresReplayStore() {
    stopping = true;
    stopped.add(1);
    for (std::thread& thread : threads) thread.join();
    failQueuedJobs();
}

std::shared_ptr<PostgresReplayStore::Admission> PostgresReplayStore::submit(const std::string& block,
                                                                            std::function<void()> decided) {
    auto admission = std::make_shared<Admission>(std::move(decided));
    {
        std::lock_guard<std::mutex> guard(queueLock);
        if (available() && !stopping && queue.size() < settings.queueLimit) {
            queue.push_back(Job{blockDigest(block), admission});
            jobs.add(1);
            return admission;
        }
    }
    admission->decide(Verdict::unavailable);
    return admission;
}

// One connection's life: up, serving blocks and watching its socket for the
// database going away; down, retrying with a growing pause.
void PostgresReplayStore::serve(int slot) {
    Connection& connection = *connections[static_cast<std::size_t>(slot)];
    auto retry = settings.firstRetry;
    while (!stopping) {
        if (!connection.pg) {
            std::string reason;
            if (connect(connection, reason)) {
                connectionUp();
                retry = settings.firstRetry;
                continue;
            }
            pauseBeforeRetry(retry);
            retry = std::min(retry * 2, settings.longestRetry);
            continue;
        }
        std::vector<pollfd> watched{
            {stopped.get(), POLLIN, 0}, {jobs.get(), POLLIN, 0}, {PQsocket(connection.pg.get()), POLLIN, 0}};
        if (!pollUntil(watched, Clock::now() + std::chrono::hours(1))) continue;
        if (watched[2].revents) {
            // At rest the database sends nothing but its goodbye.
            if (!PQconsumeInput(connection.pg.get()) || PQstatus(connection.pg.get()) != CONNECTION_OK) {
                const std::string reason = oneLine(PQerrorMessage(connection.pg.get()));
                connection.pg.reset();
                connectionLost(reason);
                continue;
            }
        }
        Job job;
        if ((watched[1].revents & POLLIN) && takeJob(job)) decideJob(connection, job);
    }
    if (connection.pg) {
        connection.pg.reset();
        --connectionsUp;
    }
}

// Meanwhile, blocks that no connection can take are answered; once another
// connection is up, they are left to it.
void PostgresReplayStore::pauseBeforeRetry(std::chrono::milliseconds pause) {
    const Clock::time_point until = Clock::now() + pause;
    while (!stopping) {
        std::vector<pollfd> watched{{stopped.get(), POLLIN, 0}};
        if (!available()) watched.push_back({jobs.get(), POLLIN, 0});
        if (!pollUntil(watched, until) || (watched[0].revents & POLLIN)) return;
        if (!available()) failQueuedJobs();
    }
}

bool PostgresReplayStore::connect(Connection& connection, std::string& reason) {
    const ConnectParameters parameters(settings.uri);
    connection.pg.reset(PQconnectStartParams(parameters.keywords.data(), parameters.values.data(), 1));
    PGconn* pg = connection.pg.get();
    if (!pg) {
        reason = "out of memory";
        return false;
    }
    const Clock::time_point deadline = Clock::now() + settings.connectLimit;
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (PQstatus(pg) != CONNECTION_BAD && state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
        std::vector<pollfd> watched{
            {PQsocket(pg), static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0},
            {stopped.get(), POLLIN, 0},
            {settings.interruptDescriptor, POLLIN, 0}};
        if (!pollUntil(watched, deadline) || watched[1].revents || watched[2].revents) {
            interrupted = watched[2].revents != 0;
            reason = stopping || interrupted ? "the server stops" : "no answer in time";
            connection.pg.reset();
            return false;
        }
        state = PQconnectPoll(pg);
    }
    if (PQstatus(pg) != CONNECTION_OK) {
        reason = oneLine(PQerrorMessage(pg));
        connection.pg.reset();
        return false;
    }
    return prepare(connection, reason);
}

// Durable before "admitted": with synchronous_commit on, the commit returns
// once the row is on the primary's disk and on every synchronous standby's.
// The table is made only where it is missing, since a role that may use it
// need not be one that may create in its schema.
bool PostgresReplayStore::prepare(Connection& connection, std::string& reason) {
    PGconn* pg = connection.pg.get();
    PQsetNoticeProcessor(
        pg, [](void*, const char*) {}, nullptr);
    const std::string table = kTable;
    const bool ready =
        command(pg, "SET synchronous_commit TO on", reason) &&
        (answer(pg, "SELECT to_regclass('" + table + "') IS NOT NULL", reason) == "t" ||
         createTable(pg, reason)) &&
        checked(answer(pg, "SELECT has_table_privilege('" + table + "', 'INSERT')", reason) == "t",
                "no right to insert into " + table, reason) &&
        succeeded(Result(PQprepare(pg, kAdmitStatement,
                                   ("INSERT INTO " + table +
                                    " (key_pair, block_digest) VALUES ($1, $2)"
                                    " ON CONFLICT (key_pair, block_digest) DO NOTHING")
                                       .c_str(),
                                   2, nullptr)),
                  PGRES_COMMAND_OK, pg, reason) &&
        hasTheKeyOfOneAdmission(pg, reason);
    if (!ready) connection.pg.reset();
    return ready;
}

bool PostgresReplayStore::takeJob(Job& job) {
    if (!jobs.take()) return false;  // another connection was quicker
    std::lock_guard<std::mutex> guard(queueLock);
    if (queue.empty()) return false;
    job = std::move(queue.front());
    queue.pop_front();
    return true;
}

// The row count decides: 1, this insert made the row; 0, it was there.
void PostgresReplayStore::decideJob(Connection& connection, Job& job) {
    const char* values[2] = {settings.keyPair.c_str(), job.digest.data()};
    const int lengths[2] = {0, static_cast<int>(job.digest.size())};
    const int formats[2] = {0, 1};
    PGconn* pg = connection.pg.get();
    Result result;
    if (PQsendQueryPrepared(pg, kAdmitStatement, 2, values, lengths, formats, 0) && awaitAnswer(pg)) {
        result.reset(PQgetResult(pg));
        // The connection takes its next query only once the answer is read
        // to its end.
        while (Result rest{PQgetResult(pg)}) {
        }
    }
    if (!result && stopping) {
        // The insert may still commit: a row for a block never admitted,
        // which refuses nothing anyone could use.
        job.admission->decide(Verdict::unavailable);
        return;
    }
    if (succeeded(result, PGRES_COMMAND_OK)) {
        const bool inserted = std::strcmp(PQcmdTuples(result.get()), "1") == 0;
        job.admission->decide(inserted ? Verdict::admitted : Verdict::replayed);
        return;
    }
    // Whether the row made it is unknown: the client is not served, and a
    // fresh connection (which makes the table anew) takes the next block.
    job.admission->decide(Verdict::unavailable);
    const std::string reason = oneLine(PQerrorMessage(connection.pg.get()));
    connection.pg.reset();
    connectionLost(reason);
}

// A stop does not wait for the database, which may hold the insert up on a
// lock or not answer at all.
bool PostgresReplayStore::awaitAnswer(PGconn* pg) {
    while (PQisBusy(pg)) {
        std::vector<pollfd> watched{{stopped.get(), POLLIN, 0}, {PQsocket(pg), POLLIN, 0}};
        if (!pollUntil(watched, Clock::now() + std::chrono::hours(1))) continue;
        if (watched[0].revents & POLLIN) return false;
        if (!PQconsumeInput(pg)) return false;
    }
    return true;
}

void PostgresReplayStore::connectionUp() {
    if (++connectionsUp == 1) logLine("TCP: Replay store reachable");
}

void PostgresReplayStore::connectionLost(const std::string& reason) {
    if (--connectionsUp == 0) {
        logLine("TCP: Replay store unreachable: " + reason);
        failQueuedJobs();
    }
}

void PostgresReplayStore::failQueuedJobs() {
    std::deque<Job> failed;
    {
        std::lock_guard<std::mutex> guard(queueLock);
        failed.swap(queue);
        for (std::size_t i = 0; i < failed.size(); ++i) jobs.take();
    }
    for (Job& job : failed) job.admission->decide(Verdict::unavailable);
}
