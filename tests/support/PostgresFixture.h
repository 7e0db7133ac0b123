// SPDX-License-Identifier: MIT
// A test with a PostgreSQL cluster of its own, started before the test body
// and stopped after it; skipped, saying why, where none can be made.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "Bounds.h"
#include "PostgresCluster.h"
#include "PostgresReplayStore.h"
#include "ReplayStoreSetUp.h"

namespace testsupport {

class WithPostgres : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = PostgresCluster::missing();
        if (!why.empty()) GTEST_SKIP() << why;
        cluster = std::make_unique<PostgresCluster>();
        ASSERT_TRUE(cluster->ready()) << cluster->log();
        setUpReplayStore(*cluster);
    }
    // The server's URI: its own role, as the units connect.
    std::string serverUri() const { return cluster->uri(kServerRole); }
    std::unique_ptr<PostgresCluster> cluster;
};

// Whether condition holds within limit, looked at every 10 ms.
inline bool eventually(const std::function<bool()>& condition, Millis limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Counts of the replay store's connections, for PostgresCluster::query: at
// rest once their set-up has ended with the plan of the insert (or the count
// of the pair's rows that may follow it), or after an
// insert (between two statements of its set-up a connection is idle as well),
// and inserts waiting for a lock another session holds. A connection that has
// just prepared its insert looks at rest too, and may then plan it behind the
// lock; that wait is its set-up's, so only inserts count as held up.
inline const char* const kStoreConnectionsAtRest =
    "SELECT count(*) FROM pg_stat_activity WHERE application_name = "
    "'securesocket-server' AND state = 'idle' AND (query LIKE 'EXPLAIN EXECUTE %' OR query LIKE 'INSERT INTO "
    "%' OR query LIKE 'SELECT count(*) FROM securesocket.seen_key_blocks %')";
inline const char* const kStoreConnectionsWaitingOnALock =
    "SELECT count(*) FROM pg_stat_activity WHERE application_name = "
    "'securesocket-server' AND wait_event_type = 'Lock' AND query LIKE 'INSERT INTO %'";

// Another session's lock on the store's table, which holds every insert up
// until it is let go (or the object goes). It is taken once every
// connection of the store's pool is at rest: one still being set up would
// wait on it as well, preparing its insert.
class StoreTableLock {
public:
    explicit StoreTableLock(const PostgresCluster& cluster)
        : cluster(cluster), holder(PQconnectdb(cluster.uri().c_str()), &PQfinish) {}
    // False when the pool did not come to rest in time.
    bool take() {
        const PostgresReplayStore::Settings defaults;
        if (!eventually(
                [&] {
                    return cluster.query(kStoreConnectionsAtRest) == std::to_string(defaults.connections);
                },
                bounded(10s)))
            return false;
        for (const std::string& sql :
             {std::string("BEGIN"),
              std::string("LOCK TABLE ") + PostgresReplayStore::kTable + " IN EXCLUSIVE MODE"})
            PQclear(PQexec(holder.get(), sql.c_str()));
        return true;
    }
    // Whether one insert waits on the lock, within a bound.
    bool holdsAnInsertUp() const {
        return eventually([&] { return cluster.query(kStoreConnectionsWaitingOnALock) == "1"; },
                          bounded(10s));
    }
    void release() { PQclear(PQexec(holder.get(), "COMMIT")); }
    // The state of each of the store's connections, for a failure message.
    std::string pool() const {
        return cluster.query(
            "SELECT string_agg(state || ' ' || coalesce(wait_event_type, '-') || ' ' || left(query, 60), ', "
            "') FROM "
            "pg_stat_activity WHERE application_name = 'securesocket-server'");
    }

private:
    const PostgresCluster& cluster;
    std::unique_ptr<PGconn, decltype(&PQfinish)> holder;
};

}  // namespace testsupport
