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

enum class Reply { answered, stopped, lost, late };

// The answer to what was sent on pg is read in, or the deadline or a stop
// came first. The connection is non-blocking, so a database that stops
// reading holds up nothing but this wait.
Reply awaitReply(PGconn* pg, Clock::time_point deadline, int stopFd) {
    for (;;) {
        const int flushed = PQflush(pg);
        if (flushed < 0) return Reply::lost;
        if (flushed == 0 && !PQisBusy(pg)) return Reply::answered;
        std::vector<pollfd> watched{{PQsocket(pg), static_cast<short>(POLLIN | (flushed ? POLLOUT : 0)), 0},
                                    {stopFd, POLLIN, 0}};
        if (!pollUntil(watched, deadline)) return Reply::late;
        if (watched[1].revents) return Reply::stopped;
        if ((watched[0].revents & (POLLIN | POLLERR | POLLHUP)) && !PQconsumeInput(pg)) return Reply::lost;
    }
}

// One connection's statements, each answered within the deadline. A reply
// that did not come in time (or a stop, or a lost connection) leaves the
// connection unusable: answered tells that from a database that answered
// with an error.
struct Session {
    PGconn* pg;
    Clock::time_point deadline;
    int stopFd = -1;
    Reply reply = Reply::answered;

    bool answered() const { return reply == Reply::answered; }

    // The last result of what was sent, or none.
    Result collect() {
        Result last;
        for (;;) {
            reply = awaitReply(pg, deadline, stopFd);
            if (!answered()) return nullptr;
            Result next(PQgetResult(pg));
            if (!next) return last;
            last = std::move(next);
        }
    }
    Result run(const std::string& sql) {
        if (!PQsendQuery(pg, sql.c_str())) {
            reply = Reply::lost;
            return nullptr;
        }
        return collect();
    }
    Result run(const std::string& sql, const std::vector<std::string>& parameters) {
        std::vector<const char*> values;
        for (const std::string& parameter : parameters) values.push_back(parameter.c_str());
        if (!PQsendQueryParams(pg, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                               nullptr, nullptr, 0)) {
            reply = Reply::lost;
            return nullptr;
        }
        return collect();
    }
    // The reason of a failed statement, in one line.
    bool failed(std::string& reason) const {
        reason = answered()                ? oneLine(PQerrorMessage(pg))
                 : reply == Reply::late    ? std::string("no answer in time")
                 : reply == Reply::stopped ? std::string("the server stops")
                                           : oneLine(PQerrorMessage(pg));
        return false;
    }
    bool command(const std::string& sql, std::string& reason) {
        return succeeded(run(sql), PGRES_COMMAND_OK) || failed(reason);
    }
    // The first row of a query; false with the reason when it failed. A
    // query without rows gives empty columns.
    bool row(const std::string& sql, std::vector<std::string>& columns, std::string& reason,
             const std::vector<std::string>& parameters = {}) {
        const Result result = run(sql, parameters);
        if (!succeeded(result, PGRES_TUPLES_OK)) return failed(reason);
        columns.assign(static_cast<std::size_t>(PQnfields(result.get())), "");
        if (PQntuples(result.get()) > 0)
            for (int i = 0; i < PQnfields(result.get()); ++i)
                columns[static_cast<std::size_t>(i)] = PQgetvalue(result.get(), 0, i);
        return true;
    }
};

std::string identifier(PGconn* pg, const std::string& name) {
    char* quoted = PQescapeIdentifier(pg, name.c_str(), name.size());
    if (!quoted) return '"' + name + '"';
    std::string text = quoted;
    PQfreemem(quoted);
    return text;
}

// The table by its catalog entries: looking it up by name would need the
// schema's USAGE, which is one of the things checked.
const std::string kTableOid =
    "(SELECT c.oid FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
    " WHERE n.nspname = 'securesocket' AND c.relname = 'seen_key_blocks')";

std::string asAdministrator(const std::string& commands) {
    return "run " + commands + " as an administrator";
}

std::string initCommand(const std::string& role) {
    return "securesocket-server --init-replay-store URI " + role;
}

// The checks that a role which could weaken the table is refused: each
// failure's reason names the command that fixes it. False with the reason;
// a statement that fails gives its own reason.
class RoleAndTableCheck {
public:
    explicit RoleAndTableCheck(Session& session) : session(session) {}

    bool passes(std::string& reason) {
        std::vector<std::string> columns;
        if (!session.row("SELECT current_user, rolsuper, current_database() FROM pg_roles WHERE rolname = "
                         "current_user",
                         columns, reason))
            return false;
        role = identifier(session.pg, columns[0]);
        database = identifier(session.pg, columns[2]);
        if (columns[1] == "t")
            return refuse("the role " + role +
                              " is a superuser, which may drop or change the table: connect as a role of its "
                              "own, or " +
                              asAdministrator("ALTER ROLE " + role + " NOSUPERUSER"),
                          reason);
        return tableIsThere(reason) && ownsNothing(reason) && hasOnlyItsRights(reason) &&
               searchPathIsSafe(reason) && tableIsPlain(reason);
    }

private:
    bool refuse(const std::string& why, std::string& reason) {
        reason = why;
        return false;
    }

    bool tableIsThere(std::string& reason) {
        std::vector<std::string> columns;
        if (!session.row("SELECT " + kTableOid +
                             " IS NOT NULL, (SELECT n.nspname || '.' || c.relname FROM pg_class c JOIN "
                             "pg_namespace n ON n.oid = c.relnamespace WHERE c.oid = "
                             "to_regclass('seen_key_blocks'))",
                         columns, reason))
            return false;
        if (columns[0] == "t") return true;
        if (!columns[1].empty())
            return refuse("the table is " + columns[1] +
                              ", as an earlier release made it, owned by the server's role: " +
                              asAdministrator(initCommand(role)) +
                              ", or CREATE SCHEMA securesocket; ALTER TABLE " + columns[1] +
                              " SET SCHEMA securesocket; ALTER TABLE securesocket.seen_key_blocks OWNER TO "
                              "CURRENT_USER; REVOKE ALL ON securesocket.seen_key_blocks FROM " +
                              role + "; GRANT USAGE ON SCHEMA securesocket TO " + role +
                              "; GRANT SELECT, INSERT ON securesocket.seen_key_blocks TO " + role,
                          reason);
        return refuse(
            std::string("the table ") + PostgresReplayStore::kTable +
                " does not exist, and the server never makes it: " + asAdministrator(initCommand(role)),
            reason);
    }

    // Whoever owns the table, its schema or the database may drop the
    // table, or empty it, whatever the grants say.
    bool ownsNothing(std::string& reason) {
        std::vector<std::string> columns;
        if (!session.row(
                "SELECT which, pg_get_userbyid(owner), owner = (SELECT oid FROM pg_roles WHERE "
                "rolname = current_user) FROM (VALUES (1, 'table', (SELECT relowner FROM pg_class "
                "WHERE oid = " +
                    kTableOid +
                    ")), (2, 'schema', (SELECT nspowner FROM pg_namespace WHERE nspname = "
                    "'securesocket')), (3, 'database', (SELECT datdba FROM pg_database WHERE datname "
                    "= current_database()))) AS owned(n, which, owner) WHERE pg_has_role(current_user, "
                    "owner, 'MEMBER') ORDER BY n LIMIT 1",
                columns, reason))
            return false;
        if (columns[0].empty()) return true;
        const std::string owned = columns[0] == "table" ? std::string("TABLE ") + PostgresReplayStore::kTable
                                  : columns[0] == "schema"
                                      ? std::string("SCHEMA ") + PostgresReplayStore::kSchema
                                      : "DATABASE " + database;
        const std::string owner = identifier(session.pg, columns[1]);
        const bool directly = columns[2] == "t";
        return refuse("the role " + role + " owns the " + columns[0] +
                          (directly ? std::string() : " through the role " + owner) +
                          ", so it could drop or empty the table: " +
                          asAdministrator(directly ? "ALTER " + owned + " OWNER TO CURRENT_USER"
                                                   : "REVOKE " + owner + " FROM " + role),
                      reason);
    }

    bool hasOnlyItsRights(std::string& reason) {
        std::vector<std::string> columns;
        if (!session.row(
                "SELECT has_schema_privilege('securesocket', 'USAGE') AND has_table_privilege(" + kTableOid +
                    ", 'SELECT') AND has_table_privilege(" + kTableOid +
                    ", 'INSERT'), array_to_string(ARRAY(SELECT p FROM unnest(ARRAY['UPDATE', 'DELETE', "
                    "'TRUNCATE', 'REFERENCES', 'TRIGGER']) AS p WHERE has_table_privilege(" +
                    kTableOid + ", p)), ', '), has_any_column_privilege(" + kTableOid +
                    ", 'UPDATE'), has_schema_privilege('securesocket', 'CREATE')",
                columns, reason))
            return false;
        const std::string table = PostgresReplayStore::kTable;
        if (columns[0] != "t")
            return refuse("the role " + role + " may not use the table: " +
                              asAdministrator("GRANT USAGE ON SCHEMA securesocket TO " + role +
                                              "; GRANT SELECT, INSERT ON " + table + " TO " + role),
                          reason);
        if (!columns[1].empty())
            return refuse("the role " + role + " may also " + columns[1] + " on the table " + table +
                              ", which could take its rows away: " +
                              asAdministrator("REVOKE " + columns[1] + " ON " + table + " FROM " + role),
                          reason);
        if (columns[2] == "t")
            return refuse(
                "the role " + role + " may update columns of the table " + table + ": " +
                    asAdministrator("REVOKE UPDATE (key_pair, block_digest) ON " + table + " FROM " + role),
                reason);
        if (columns[3] == "t")
            return refuse("the role " + role + " may create objects in the schema securesocket: " +
                              asAdministrator("REVOKE CREATE ON SCHEMA securesocket FROM " + role),
                          reason);
        return true;
    }

    // A schema the role may create in, searched before the table's, could
    // hold a function or operator of the role's own that the admission's
    // statement would call.
    bool searchPathIsSafe(std::string& reason) {
        std::vector<std::string> columns;
        if (!session.row("SELECT string_agg(quote_ident(s), ', ' ORDER BY n) FROM "
                         "unnest(current_schemas(false)) WITH ORDINALITY AS p(s, n) WHERE "
                         "has_schema_privilege(s, 'CREATE') AND n < coalesce((SELECT q.n FROM "
                         "unnest(current_schemas(false)) WITH ORDINALITY AS q(s, n) WHERE q.s = "
                         "'securesocket'), 2147483647)",
                         columns, reason))
            return false;
        if (columns[0].empty()) return true;
        return refuse("the role " + role + " may create objects in " + columns[0] +
                          ", searched before securesocket in its search_path: " +
                          asAdministrator("REVOKE CREATE ON SCHEMA " + columns[0] + " FROM " + role),
                      reason);
    }

    // A trigger or a rule could turn an insert into nothing while its row
    // count says it was made; a row security policy could hide the rows
    // taken over from file records.
    bool tableIsPlain(std::string& reason) {
        std::vector<std::string> columns;
        const std::string table = PostgresReplayStore::kTable;
        if (!session.row(
                "SELECT (SELECT string_agg(quote_ident(tgname), ', ') FROM pg_trigger WHERE tgrelid = " +
                    kTableOid +
                    " AND NOT tgisinternal), (SELECT string_agg('DROP TRIGGER ' || quote_ident(tgname) || "
                    "' ON " +
                    table + "', '; ') FROM pg_trigger WHERE tgrelid = " + kTableOid +
                    " AND NOT tgisinternal), (SELECT string_agg(quote_ident(rulename), ', ') FROM "
                    "pg_rules WHERE schemaname = 'securesocket' AND tablename = 'seen_key_blocks'), "
                    "(SELECT string_agg('DROP RULE ' || quote_ident(rulename) || ' ON " +
                    table +
                    "', '; ') FROM pg_rules WHERE schemaname = 'securesocket' AND tablename = "
                    "'seen_key_blocks'), (SELECT relrowsecurity FROM pg_class WHERE oid = " +
                    kTableOid + ")",
                columns, reason))
            return false;
        if (!columns[0].empty())
            return refuse("the table " + table + " has the trigger " + columns[0] +
                              ", which could undo an admission: " + asAdministrator(columns[1]),
                          reason);
        if (!columns[2].empty())
            return refuse("the table " + table + " has the rule " + columns[2] +
                              ", which could undo an admission: " + asAdministrator(columns[3]),
                          reason);
        if (columns[4] == "t")
            return refuse("the table " + table + " has row security, which could hide its rows: " +
                              asAdministrator("ALTER TABLE " + table + " DISABLE ROW LEVEL SECURITY"),
                          reason);
        return true;
    }

    Session& session;
    std::string role;
    std::string database;
};

// A table made by hand without its key would admit every block, replays
// too: ON CONFLICT finds no conflict where nothing is unique. Planning the
// admission (EXPLAIN runs nothing) fails unless a unique key on exactly
// these columns exists.
bool hasTheKeyOfOneAdmission(Session& session, std::string& reason) {
    const Result plan = session.run(std::string("EXPLAIN EXECUTE ") + kAdmitStatement + " ('', '\\x')");
    if (succeeded(plan, PGRES_TUPLES_OK)) return true;
    const char* state = plan ? PQresultErrorField(plan.get(), PG_DIAG_SQLSTATE) : nullptr;
    if (state && std::strcmp(state, "42P10") == 0) {
        reason = std::string("the table ") + PostgresReplayStore::kTable +
                 " has no unique key on (key_pair, block_digest), so it could not tell a replay";
        return false;
    }
    return session.failed(reason);
}

// One admission: the whole digest goes in unless the table holds it, or
// holds its first 16 bytes as a row taken over from a file record.
const std::string kAdmitSql = std::string(
    "INSERT INTO securesocket.seen_key_blocks (key_pair, block_digest) SELECT $1::text, "
    "$2::bytea WHERE NOT EXISTS (SELECT 1 FROM securesocket.seen_key_blocks WHERE key_pair = "
    "$1::text AND block_digest = substring($2::bytea FROM 1 FOR 16))"
    " ON CONFLICT (key_pair, block_digest) DO NOTHING");

// The digests of a file record, 32 hex digits each, in one parameter.
const char* const kTakeInSql =
    "INSERT INTO securesocket.seen_key_blocks (key_pair, block_digest) SELECT $1::text, "
    "decode(substr($2::text, i * 32 + 1, 32), 'hex') FROM generate_series(0, length($2::text) / 32 - 1) AS i"
    " ON CONFLICT (key_pair, block_digest) DO NOTHING";
constexpr std::size_t kTakeInBatch = 50'000;

// The count of a key pair's rows is a scan of its part of the key: it runs
// when a connection is made, at most this often, and gets a longer bound.
constexpr auto kRecountEvery = std::chrono::minutes(10);
constexpr auto kCountLimit = std::chrono::seconds(60);

}  // namespace

const char* const PostgresReplayStore::kTable = "securesocket.seen_key_blocks";
const char* const PostgresReplayStore::kSchema = "securesocket";

struct PostgresReplayStore::Connection {
    std::unique_ptr<PGconn, FinishConnection> pg;
    // The generation of the store's state it was checked in.
    unsigned generation = 0;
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
    bool refused = false;
    if (connect(*connections.front(), reason, refused)) {
        connectionsUp = 1;
        reachable = true;
    } else if (!interrupted) {
        // The database answers pings, so it is there and refused this server.
        const ConnectParameters ping(settings.uri, "5");
        if (refused || PQpingParams(ping.keywords.data(), ping.values.data(), 1) == PQPING_OK)
            throw ReplayStoreRefused("TCP: The replay store refused the server: " + reason);
        logLine(std::string(kUnreachable) + reason);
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
    if (available() && full()) {
        admission->decide(Verdict::full);
        return admission;
    }
    {
        std::lock_guard<std::mutex> guard(queueLock);
        if (available() && !stopping && queue.size() < settings.queueLimit) {
            queue.push_back(Job{blockDigest(block), admission, Clock::now() + settings.admissionLimit});
            jobs.add(1);
            return admission;
        }
    }
    admission->decide(Verdict::unavailable);
    return admission;
}

void PostgresReplayStore::takeIn(const std::string& keyPair, const std::string& digests16) {
    Connection connection;
    std::string reason;
    bool refused = false;
    if (!connect(connection, reason, refused))
        throw ReplayStoreRefused(
            "TCP: The replay records in bin/ could not be taken into the replay store: " + reason);
    for (std::size_t at = 0; at < digests16.size(); at += kTakeInBatch * 32) {
        Session session{connection.pg.get(), Clock::now() + kCountLimit, stopped.get()};
        const Result result = session.run(kTakeInSql, {keyPair, digests16.substr(at, kTakeInBatch * 32)});
        if (!succeeded(result, PGRES_COMMAND_OK)) {
            session.failed(reason);
            throw ReplayStoreRefused(
                "TCP: The replay records in bin/ could not be taken into the replay store: " + reason);
        }
        if (keyPair == settings.keyPair) counted += std::strtoull(PQcmdTuples(result.get()), nullptr, 10);
    }
}

// One connection's life: up, serving blocks and watching its socket for the
// database going away; down, retrying with a growing pause. A connection
// made before the store's state last changed is made and checked anew.
void PostgresReplayStore::serve(int slot) {
    Connection& connection = *connections[static_cast<std::size_t>(slot)];
    auto retry = settings.firstRetry;
    while (!stopping) {
        if (connection.pg && connection.generation != generation.load()) dropConnection(connection);
        if (!connection.pg) {
            std::string reason;
            bool refused = false;
            if (connect(connection, reason, refused)) {
                if (connectionUp(connection)) retry = settings.firstRetry;
                continue;
            }
            if (refused) markRefused(reason);
            pauseBeforeRetry(retry);
            retry = std::min(retry * 2, settings.longestRetry);
            continue;
        }
        std::vector<pollfd> watched{
            {stopped.get(), POLLIN, 0}, {jobs.get(), POLLIN, 0}, {PQsocket(connection.pg.get()), POLLIN, 0}};
        // Woken now and then to see whether the state changed.
        if (!pollUntil(watched, Clock::now() + settings.longestRetry)) continue;
        if (watched[2].revents) {
            // At rest the database sends nothing but its goodbye.
            if (!PQconsumeInput(connection.pg.get()) || PQstatus(connection.pg.get()) != CONNECTION_OK) {
                const std::string reason = oneLine(PQerrorMessage(connection.pg.get()));
                connection.pg.reset();
                connectionLost(reason);
                continue;
            }
        }
        if (connection.generation != generation.load()) continue;
        Job job;
        if ((watched[1].revents & POLLIN) && takeJob(job)) decideJob(connection, job);
    }
    if (connection.pg) dropConnection(connection);
}

void PostgresReplayStore::dropConnection(Connection& connection) {
    connection.pg.reset();
    --connectionsUp;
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

bool PostgresReplayStore::connect(Connection& connection, std::string& reason, bool& refused) {
    refused = false;
    connection.generation = generation.load();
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
    return prepare(connection, reason, refused);
}

// Durable before "admitted": with synchronous_commit on, the commit returns
// once the row is on the primary's disk and on every synchronous standby's.
// The role and the table are checked before any block is taken.
bool PostgresReplayStore::prepare(Connection& connection, std::string& reason, bool& refused) {
    PGconn* pg = connection.pg.get();
    PQsetNoticeProcessor(
        pg, [](void*, const char*) {}, nullptr);
    Session session{pg, Clock::now() + settings.connectLimit, stopped.get()};
    RoleAndTableCheck check(session);
    bool ready = PQsetnonblocking(pg, 1) == 0 && session.command("SET synchronous_commit TO on", reason) &&
                 check.passes(reason);
    if (ready) {
        if (PQsendPrepare(pg, kAdmitStatement, kAdmitSql.c_str(), 2, nullptr) == 0)
            ready = session.failed(reason);
        else
            ready = (succeeded(session.collect(), PGRES_COMMAND_OK) || session.failed(reason)) &&
                    hasTheKeyOfOneAdmission(session, reason);
    }
    bool countAnswered = true;
    ready = ready && countWhenDue(pg, reason, countAnswered);
    refused = !ready && session.answered() && countAnswered && PQstatus(pg) == CONNECTION_OK;
    if (!ready) connection.pg.reset();
    return ready;
}

// The limit is kept approximately: the pair's rows are counted when a
// connection is made, at most every ten minutes, and each admission of
// this server adds one; the admissions of other servers show at the next
// count. A count that fails keeps the last one, and fails the connection:
// a statement left unanswered would stand in the way of its admissions.
bool PostgresReplayStore::countWhenDue(PGconn* pg, std::string& reason, bool& answered) {
    if (settings.limit == UINT64_MAX) return true;
    const Clock::rep now = Clock::now().time_since_epoch().count();
    Clock::rep last = lastCount.load();
    const Clock::rep every = std::chrono::duration_cast<Clock::duration>(kRecountEvery).count();
    if (last != 0 && now - last < every) return true;
    if (!lastCount.compare_exchange_strong(last, now)) return true;  // another connection counts
    Session session{pg, Clock::now() + kCountLimit, stopped.get()};
    std::vector<std::string> columns;
    if (!session.row("SELECT count(*) FROM securesocket.seen_key_blocks WHERE key_pair = $1", columns, reason,
                     {settings.keyPair})) {
        lastCount = last;
        answered = session.answered();
        return false;
    }
    counted = std::strtoull(columns[0].c_str(), nullptr, 10);
    return true;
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
    if (Clock::now() >= job.deadline) {
        job.admission->decide(Verdict::unavailable);
        return;
    }
    const char* values[2] = {settings.keyPair.c_str(), job.digest.data()};
    const int lengths[2] = {0, static_cast<int>(job.digest.size())};
    const int formats[2] = {0, 1};
    PGconn* pg = connection.pg.get();
    Session session{pg, job.deadline, stopped.get()};
    Result result;
    if (PQsendQueryPrepared(pg, kAdmitStatement, 2, values, lengths, formats, 0))
        result = session.collect();
    else
        session.reply = Reply::lost;
    if (!result && stopping) {
        // The insert may still commit: a row for a block never admitted,
        // which refuses nothing anyone could use.
        job.admission->decide(Verdict::unavailable);
        return;
    }
    if (succeeded(result, PGRES_COMMAND_OK)) {
        const bool inserted = std::strcmp(PQcmdTuples(result.get()), "1") == 0;
        if (inserted) ++counted;
        job.admission->decide(inserted ? Verdict::admitted : Verdict::replayed);
        return;
    }
    // Whether the row made it is unknown: the client is not served, and a
    // fresh connection (checked anew) takes the next block. The state
    // changes first, so that whoever is told sees the store as it is now.
    std::string reason;
    session.failed(reason);
    const bool late = session.reply == Reply::late;
    // A connection from before the state last changed has nothing new to say.
    const bool refusedIt =
        session.answered() && PQstatus(pg) == CONNECTION_OK && connection.generation == generation.load();
    dropConnection(connection);
    if (late)
        markUnreachable(std::string(kUnreachable) + "no answer within " +
                        std::to_string(settings.admissionLimit.count()) + " ms to an admission");
    else if (refusedIt)
        markRefused(reason);
    else if (connectionsUp.load() == 0)
        markUnreachable(std::string(kUnreachable) + reason);
    job.admission->decide(Verdict::unavailable);
}

// A connection made while the state changed (its last answers may have
// come before the database stopped answering) proves nothing: it is made
// anew.
bool PostgresReplayStore::connectionUp(Connection& connection) {
    std::lock_guard<std::mutex> guard(stateLock);
    if (connection.generation != generation.load()) {
        connection.pg.reset();
        return false;
    }
    ++connectionsUp;
    toldRefusals.clear();
    if (!reachable.exchange(true)) logLine("TCP: Replay store reachable");
    return true;
}

void PostgresReplayStore::connectionLost(const std::string& reason) {
    if (--connectionsUp == 0) markUnreachable(std::string(kUnreachable) + reason);
}

void PostgresReplayStore::markUnreachable(const std::string& line) {
    {
        std::lock_guard<std::mutex> guard(stateLock);
        if (reachable.exchange(false)) {
            ++generation;
            logLine(line);
        }
    }
    failQueuedJobs();
}

// Each reason is told once while the store refuses, however many
// connections find it.
void PostgresReplayStore::markRefused(const std::string& reason) {
    {
        std::lock_guard<std::mutex> guard(stateLock);
        if (reachable.exchange(false)) ++generation;
        if (toldRefusals.insert(reason).second)
            logLine("TCP: The replay store refused the server: " + reason +
                    "; new clients are refused until it is fixed");
    }
    failQueuedJobs();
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

namespace {

// A connection for the one-off tasks of an administrator or a check, with
// the server's own parameters and a bound on the connect.
std::unique_ptr<PGconn, FinishConnection> connectOnce(const std::string& uri) {
    const ConnectParameters parameters(uri, "5");
    std::unique_ptr<PGconn, FinishConnection> pg(
        PQconnectdbParams(parameters.keywords.data(), parameters.values.data(), 1));
    if (pg)
        PQsetNoticeProcessor(
            pg.get(), [](void*, const char*) {}, nullptr);
    return pg;
}

constexpr auto kOneOffLimit = std::chrono::seconds(60);

}  // namespace

std::vector<std::string> PostgresReplayStore::inspect(const std::string& uri) {
    try {
        checkReplayStoreUri(uri);
    } catch (const ReplayStoreRefused& refusal) {
        return {refusal.what()};
    }
    const auto pg = connectOnce(uri);
    if (!pg || PQstatus(pg.get()) != CONNECTION_OK) {
        const ConnectParameters ping(uri, "5");
        const std::string reason = pg ? oneLine(PQerrorMessage(pg.get())) : "out of memory";
        if (PQpingParams(ping.keywords.data(), ping.values.data(), 1) == PQPING_OK)
            return {"TCP: The replay store refused the server: " + reason};
        return {std::string(kUnreachable) + reason};
    }
    Session session{pg.get(), Clock::now() + kOneOffLimit};
    std::string reason;
    RoleAndTableCheck check(session);
    const bool sound = PQsetnonblocking(pg.get(), 1) == 0 && check.passes(reason) &&
                       (PQsendPrepare(pg.get(), kAdmitStatement, kAdmitSql.c_str(), 2, nullptr) != 0
                            ? succeeded(session.collect(), PGRES_COMMAND_OK) || session.failed(reason)
                            : session.failed(reason)) &&
                       hasTheKeyOfOneAdmission(session, reason);
    if (sound) return {};
    if (!session.answered()) return {std::string(kUnreachable) + reason};
    return {"TCP: The replay store refused the server: " + reason};
}

std::vector<std::string> PostgresReplayStore::initReplayStore(const std::string& uri,
                                                              const std::string& role) {
    checkReplayStoreUri(uri);
    const auto pg = connectOnce(uri);
    if (!pg || PQstatus(pg.get()) != CONNECTION_OK)
        throw ReplayStoreRefused("TCP: Could not connect to the replay store: " +
                                 (pg ? oneLine(PQerrorMessage(pg.get())) : std::string("out of memory")));
    PQsetnonblocking(pg.get(), 1);
    Session session{pg.get(), Clock::now() + kOneOffLimit};
    const std::string grantee = identifier(pg.get(), role);
    std::vector<std::string> done;
    std::string reason;
    auto fail = [&reason](const std::string& what) {
        return ReplayStoreRefused("TCP: Could not " + what + ": " + reason);
    };
    if (!session.command("BEGIN", reason)) throw fail("begin");
    std::vector<std::string> found;
    // A table an earlier release made, in the first schema of the role's
    // search_path as it was then.
    if (!session.row(
            "SELECT " + kTableOid +
                " IS NOT NULL, (SELECT quote_ident(n.nspname) || '.seen_key_blocks' FROM pg_class c JOIN "
                "pg_namespace n ON n.oid = c.relnamespace WHERE c.relname = 'seen_key_blocks' AND "
                "c.relkind = 'r' AND n.nspname IN ('public', $1) ORDER BY n.nspname = 'public' LIMIT 1), "
                "(SELECT pg_get_userbyid(datdba) = $1 FROM pg_database WHERE datname = "
                "current_database()), quote_ident(current_database())",
            found, reason, {role}))
        throw fail("look at the database");
    const bool made = found[0] == "t";
    const std::string earlier = made ? std::string() : found[1];
    if (!session.command("CREATE SCHEMA IF NOT EXISTS securesocket", reason)) throw fail("make the schema");
    if (!earlier.empty()) {
        if (!session.command("ALTER TABLE " + earlier + " SET SCHEMA securesocket", reason) ||
            !session.command("ALTER TABLE securesocket.seen_key_blocks OWNER TO CURRENT_USER", reason))
            throw fail("take over the table " + earlier);
        done.push_back("TCP: Took over the table " + earlier + " as " + kTable +
                       ", owned by this administrator");
    } else if (!made) {
        if (!session.command(
                "CREATE TABLE securesocket.seen_key_blocks (key_pair text NOT NULL, block_digest "
                "bytea NOT NULL, PRIMARY KEY (key_pair, block_digest))",
                reason))
            throw fail("make the table");
        done.push_back(std::string("TCP: Made the table ") + kTable);
    }
    if (found[2] == "t") {
        if (!session.command("ALTER DATABASE " + found[3] + " OWNER TO CURRENT_USER", reason))
            throw fail("hand the database to this administrator");
        done.push_back("TCP: The database " + found[3] + " is no longer owned by " + grantee);
    }
    for (const std::string& sql :
         {std::string("REVOKE ALL ON SCHEMA securesocket FROM PUBLIC"),
          std::string("REVOKE ALL ON securesocket.seen_key_blocks FROM PUBLIC"),
          "REVOKE ALL ON SCHEMA securesocket FROM " + grantee,
          "REVOKE ALL ON securesocket.seen_key_blocks FROM " + grantee,
          "GRANT USAGE ON SCHEMA securesocket TO " + grantee,
          "GRANT SELECT, INSERT ON securesocket.seen_key_blocks TO " + grantee, std::string("COMMIT")})
        if (!session.command(sql, reason)) throw fail("grant the role " + grantee + " its rights");
    done.push_back("TCP: The role " + grantee + " may read and insert into " + kTable + ", and nothing more");
    return done;
}
