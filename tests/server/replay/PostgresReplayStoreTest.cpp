// SPDX-License-Identifier: MIT
// The shared replay store against a real PostgreSQL cluster that each test
// makes itself: one admission per block across instances and threads, rows
// of other key pairs kept, passwords refused, refusals at start, and an
// outage of the database in the middle of the run.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Bounds.h"
#include "BytePatterns.h"
#include "CapturedStdout.h"
#include "PostgresFixture.h"
#include "PostgresReplayStore.h"
#include "WaitedAdmission.h"

namespace {

using namespace testsupport;
using Verdict = PostgresReplayStore::Verdict;

const std::string kPair = "SHA256:pairOne";
const std::string kOtherPair = "SHA256:pairTwo";

std::string block(unsigned seed) { return randomBytes(128, seed); }

PostgresReplayStore::Settings settingsFor(const std::string& uri, const std::string& pair = kPair) {
    PostgresReplayStore::Settings settings;
    settings.uri = uri;
    settings.keyPair = pair;
    return settings;
}

Verdict admit(PostgresReplayStore& store, const std::string& bytes) {
    return testsupport::WaitedAdmission(store, bytes).wait(PostgresReplayStore::Clock::now() + bounded(10s));
}

TEST(ReplayStoreUri, APasswordAnywhereInTheSettingIsRefusedWithoutShowingIt) {
    struct Case {
        const char* uri;
        bool accepted;
    };
    const Case cases[] = {
        {"postgresql:///securesocket?host=/run/postgresql", true},
        {"postgresql://replay@db.example:5433/securesocket?sslmode=verify-full", true},
        {"service=securesocket", true},
        {"postgresql://replay:s3cr3tword@db.example/securesocket", false},
        {"postgresql:///securesocket?host=/run/postgresql&password=s3cr3tword", false},
        {"postgresql:///securesocket?password=s3cr3tword&host=/run/postgresql", false},
        {"host=/run/postgresql dbname=securesocket password=s3cr3tword", false},
        {"postgresql://[::1", false},
        // libpq's own reason for these quotes the password
        {"postgresql://replay:s3cr3tword@[::1/securesocket", false},
        {"postgresql://replay:s3cr3t%zzword@db.example/securesocket", false},
        {"dbname", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        try {
            checkReplayStoreUri(c.uri);
            EXPECT_TRUE(c.accepted);
        } catch (const ReplayStoreRefused& refusal) {
            EXPECT_FALSE(c.accepted) << refusal.what();
            EXPECT_EQ(std::string(refusal.what()).find("s3cr3t"), std::string::npos) << refusal.what();
            EXPECT_EQ(std::string(refusal.what()).rfind("TCP: ", 0), 0u) << refusal.what();
        }
    }
}

class PostgresReplayStoreTest : public WithPostgres {
protected:
    std::string rows(const std::string& pair) const {
        return cluster->query(std::string("SELECT count(*) FROM ") + PostgresReplayStore::kTable +
                              " WHERE key_pair = '" + pair + "'");
    }
};

TEST_F(PostgresReplayStoreTest, ABlockIsAdmittedOncePerKeyPairAndTheRowsOfOtherPairsStay) {
    {
        PostgresReplayStore other(settingsFor(cluster->uri(), kOtherPair));
        EXPECT_EQ(admit(other, block(1)), Verdict::admitted);
    }
    PostgresReplayStore store(settingsFor(cluster->uri()));
    ASSERT_TRUE(store.available());
    // An event loop is told instead of waiting.
    std::promise<void> told;
    auto first = store.submit(block(1), [&told] { told.set_value(); });
    ASSERT_EQ(told.get_future().wait_for(bounded(10s)), std::future_status::ready);
    EXPECT_EQ(first->verdict(), Verdict::admitted) << "another pair's block of the same bytes is no replay";
    EXPECT_EQ(admit(store, block(1)), Verdict::replayed);
    std::string changedByOneBit = block(1);
    changedByOneBit[127] = static_cast<char>(changedByOneBit[127] ^ 1);
    EXPECT_EQ(admit(store, changedByOneBit), Verdict::admitted);

    EXPECT_EQ(rows(kPair), "2");
    EXPECT_EQ(rows(kOtherPair), "1") << "the other pair's rows are kept";
    PostgresReplayStore restarted(settingsFor(cluster->uri()));
    EXPECT_EQ(admit(restarted, block(1)), Verdict::replayed) << "the record outlives the instance";
}

TEST_F(PostgresReplayStoreTest, OfOneBlockOfferedByTwoInstancesAtOnceExactlyOneIsAdmitted) {
    PostgresReplayStore one(settingsFor(cluster->uri())), two(settingsFor(cluster->uri()));
    const int kBlocks = scaled(200);
    std::vector<std::atomic<int>> admitted(static_cast<std::size_t>(kBlocks));
    std::atomic<int> undecided{0};
    auto offerAll = [&](PostgresReplayStore& store) {
        for (int i = 0; i < kBlocks; ++i) {
            const Verdict verdict = admit(store, block(1000 + static_cast<unsigned>(i)));
            if (verdict == Verdict::admitted) ++admitted[static_cast<std::size_t>(i)];
            if (verdict == Verdict::unavailable) ++undecided;
        }
    };
    std::thread first(offerAll, std::ref(one)), second(offerAll, std::ref(two));
    first.join();
    second.join();
    EXPECT_EQ(undecided.load(), 0);
    for (int i = 0; i < kBlocks; ++i)
        EXPECT_EQ(admitted[static_cast<std::size_t>(i)].load(), 1) << "block " << i;
    EXPECT_EQ(rows(kPair), std::to_string(kBlocks));
}

TEST_F(PostgresReplayStoreTest, AStartTheDatabaseRefusesIsRefusedWithItsReason) {
    cluster->query("CREATE ROLE reader LOGIN");
    struct Case {
        const char* what;
        std::string uri;
        const char* reason;
    };
    const Case cases[] = {
        {"an unknown role", cluster->uri("nobody"), "nobody"},
        {"an unknown database",
         "postgresql:///nowhere?host=" + cluster->socketDirectory() +
             "&port=" + std::to_string(cluster->port()) + "&user=postgres",
         "nowhere"},
        {"no right to create the table", cluster->uri("reader"), "permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            PostgresReplayStore store(settingsFor(c.uri));
            ADD_FAILURE() << "the start went on";
        } catch (const ReplayStoreRefused& refusal) {
            EXPECT_NE(std::string(refusal.what()).find(c.reason), std::string::npos) << refusal.what();
        }
    }
    cluster->query(
        std::string("CREATE TABLE ") + PostgresReplayStore::kTable +
        " (key_pair text NOT NULL, block_digest bytea NOT NULL, PRIMARY KEY (key_pair, block_digest))");
    try {
        PostgresReplayStore store(settingsFor(cluster->uri("reader")));
        ADD_FAILURE() << "a table the role may not insert into was taken";
    } catch (const ReplayStoreRefused& refusal) {
        EXPECT_NE(std::string(refusal.what()).find("insert"), std::string::npos) << refusal.what();
    }
    // A table of the right name without its key could not tell a replay.
    cluster->query(std::string("DROP TABLE ") + PostgresReplayStore::kTable);
    cluster->query(std::string("CREATE TABLE ") + PostgresReplayStore::kTable +
                   " (key_pair text NOT NULL, block_digest bytea NOT NULL)");
    try {
        PostgresReplayStore store(settingsFor(cluster->uri()));
        ADD_FAILURE() << "a table without its unique key was taken";
    } catch (const ReplayStoreRefused& refusal) {
        EXPECT_NE(std::string(refusal.what()).find("no unique key"), std::string::npos) << refusal.what();
    }
}

// The database crashed and started again under a running store: refusals
// while it is away, service once it is back, and no admitted block lost.
TEST_F(PostgresReplayStoreTest, ARestartOfTheDatabaseRefusesMeanwhileAndLosesNoAdmittedBlock) {
    CapturedStdout output;
    PostgresReplayStore store(settingsFor(cluster->uri()));
    const int kBefore = 20;
    for (int i = 0; i < kBefore; ++i)
        ASSERT_EQ(admit(store, block(static_cast<unsigned>(i))), Verdict::admitted);

    ASSERT_TRUE(cluster->crash());
    ASSERT_TRUE(eventually([&] { return !store.available(); }, bounded(10s)))
        << "the connections at rest notice the database going";
    EXPECT_EQ(admit(store, block(500)), Verdict::unavailable);

    ASSERT_TRUE(cluster->start()) << cluster->log();
    ASSERT_TRUE(eventually([&] { return store.available(); }, bounded(10s)));
    for (int i = 0; i < kBefore; ++i)
        EXPECT_EQ(admit(store, block(static_cast<unsigned>(i))), Verdict::replayed) << "block " << i;
    EXPECT_EQ(admit(store, block(500)), Verdict::admitted)
        << "a block refused in the outage was never recorded";

    const std::string log = output.finish();
    EXPECT_NE(log.find("TCP: Replay store unreachable: "), std::string::npos) << log;
    EXPECT_NE(log.find("TCP: Replay store reachable\n"), std::string::npos) << log;
}

// An insert held up by a lock another session holds on the table, then cut
// off by the database: whether the row made it is unknown to the store, so
// the block is not admitted; the store reconnects and goes on.
TEST_F(PostgresReplayStoreTest, AnAdmissionCutOffMidwayIsNotAdmittedAndTheStoreGoesOn) {
    PostgresReplayStore store(settingsFor(cluster->uri()));
    ASSERT_EQ(admit(store, block(1)), Verdict::admitted);
    StoreTableLock lock(*cluster);
    ASSERT_TRUE(lock.take());

    const testsupport::WaitedAdmission held(store, block(2));
    ASSERT_TRUE(lock.holdsAnInsertUp()) << lock.pool();
    EXPECT_EQ(held.wait(PostgresReplayStore::Clock::now() + 100ms), Verdict::unavailable)
        << "a caller's deadline ends its wait";
    EXPECT_EQ(held.verdict(), Verdict::pending);
    cluster->query(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = "
        "'securesocket-server' AND wait_event_type = 'Lock'");
    EXPECT_EQ(held.wait(PostgresReplayStore::Clock::now() + bounded(10s)), Verdict::unavailable);
    EXPECT_EQ(held.verdict(), Verdict::unavailable);
    lock.release();

    ASSERT_TRUE(eventually([&] { return store.available(); }, bounded(10s)));
    EXPECT_EQ(admit(store, block(2)), Verdict::admitted) << "the insert that was cut off left no row";
    EXPECT_EQ(admit(store, block(1)), Verdict::replayed);
}

TEST_F(PostgresReplayStoreTest, ADatabaseAwayAtStartIsNoRefusalAndServesOnceItComes) {
    ASSERT_TRUE(cluster->stop());
    CapturedStdout output;
    PostgresReplayStore store(settingsFor(cluster->uri()));
    EXPECT_FALSE(store.available());
    EXPECT_EQ(store.submit(block(1))->verdict(), Verdict::unavailable)
        << "answered at once, not at a deadline";

    ASSERT_TRUE(cluster->start()) << cluster->log();
    ASSERT_TRUE(eventually([&] { return store.available(); }, bounded(10s)));
    EXPECT_EQ(admit(store, block(1)), Verdict::admitted);
    const std::string log = output.finish();
    EXPECT_NE(log.find("TCP: Replay store unreachable: "), std::string::npos) << log;
}

}  // namespace
