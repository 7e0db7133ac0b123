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

#include "BlockDigest.h"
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

struct Case {
    const char* what;
    std::string uri;
    const char* reason;
};

std::string hexOf(const std::string& bytes) {
    static const char* const kDigits = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        text += kDigits[static_cast<unsigned char>(c) >> 4];
        text += kDigits[static_cast<unsigned char>(c) & 15];
    }
    return text;
}

// The refusal of a start, "" when it started.
std::string refusalOf(const std::string& uri) {
    try {
        PostgresReplayStore store(settingsFor(uri));
        return "";
    } catch (const ReplayStoreRefused& refusal) {
        return refusal.what();
    }
}

class PostgresReplayStoreTest : public WithPostgres {
protected:
    // Runs, as the administrator, the commands that each refusal names
    // (its set-up step, or its SQL), until the store starts; false when a
    // line names none or they do not end the refusals.
    bool followTheLines(std::string refusal) {
        for (int step = 0; step < 4 && !refusal.empty(); ++step) {
            const std::size_t from = refusal.find("run ");
            const std::size_t to = refusal.find(" as an administrator");
            if (from == std::string::npos || to == std::string::npos || to < from) return false;
            const std::string command = refusal.substr(from + 4, to - from - 4);
            if (command.rfind("securesocket-server --init-replay-store", 0) == 0)
                PostgresReplayStore::initReplayStore(cluster->uri(), kServerRole);
            else
                cluster->query(command);
            refusal = refusalOf(serverUri());
        }
        return refusal.empty();
    }
    std::string rows(const std::string& pair) const {
        return cluster->query(std::string("SELECT count(*) FROM ") + PostgresReplayStore::kTable +
                              " WHERE key_pair = '" + pair + "'");
    }
};

TEST_F(PostgresReplayStoreTest, ABlockIsAdmittedOncePerKeyPairAndTheRowsOfOtherPairsStay) {
    {
        PostgresReplayStore other(settingsFor(serverUri(), kOtherPair));
        EXPECT_EQ(admit(other, block(1)), Verdict::admitted);
    }
    PostgresReplayStore store(settingsFor(serverUri()));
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
    PostgresReplayStore restarted(settingsFor(serverUri()));
    EXPECT_EQ(admit(restarted, block(1)), Verdict::replayed) << "the record outlives the instance";
}

TEST_F(PostgresReplayStoreTest, OfOneBlockOfferedByTwoInstancesAtOnceExactlyOneIsAdmitted) {
    PostgresReplayStore one(settingsFor(serverUri())), two(settingsFor(serverUri()));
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
    const Case cases[] = {
        {"an unknown role", cluster->uri("nobody"), "nobody"},
        {"an unknown database",
         "postgresql:///nowhere?host=" + cluster->socketDirectory() +
             "&port=" + std::to_string(cluster->port()) + "&user=postgres",
         "nowhere"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NE(refusalOf(c.uri).find(c.reason), std::string::npos) << refusalOf(c.uri);
    }
}

// Each way a role could weaken the table is refused with the command that
// fixes it; an administrator who runs the commands the lines name gets a
// store that starts.
TEST_F(PostgresReplayStoreTest, ARoleThatCouldWeakenTheTableIsRefusedWithTheCommandThatFixesIt) {
    const std::string role = "\"securesocket-server\"";
    const std::string table = PostgresReplayStore::kTable;
    struct Weakening {
        const char* what;
        std::string sql;
        const char* reason;
    };
    const Weakening cases[] = {
        {"a superuser", "ALTER ROLE " + role + " SUPERUSER", "is a superuser"},
        {"the table's owner", "ALTER TABLE " + table + " OWNER TO " + role, "owns the table"},
        {"the table's owner through a role",
         "CREATE ROLE keeper; ALTER TABLE " + table + " OWNER TO keeper; GRANT keeper TO " + role,
         "owns the table through the role \"keeper\""},
        {"the schema's owner", "ALTER SCHEMA securesocket OWNER TO " + role, "owns the schema"},
        {"the database's owner", "ALTER DATABASE securesocket OWNER TO " + role, "owns the database"},
        {"rights to take rows away", "GRANT DELETE, TRUNCATE ON " + table + " TO " + role,
         "DELETE, TRUNCATE"},
        {"a right to update a column", "GRANT UPDATE (block_digest) ON " + table + " TO " + role,
         "may update columns"},
        {"a right to create in the table's schema", "GRANT CREATE ON SCHEMA securesocket TO " + role,
         "create objects in the schema securesocket"},
        {"a schema of its own first in its search_path",
         "CREATE SCHEMA early; GRANT USAGE, CREATE ON SCHEMA early TO " + role + "; ALTER ROLE " + role +
             " SET search_path = early, securesocket",
         "searched before securesocket"},
        {"a trigger that drops each insert",
         "CREATE FUNCTION public.forget() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RETURN NULL; END$$; "
         "CREATE TRIGGER forget BEFORE INSERT ON " +
             table + " FOR EACH ROW EXECUTE FUNCTION public.forget()",
         "has the trigger forget"},
        {"a rule", "CREATE RULE forget AS ON INSERT TO " + table + " DO INSTEAD NOTHING",
         "has the rule forget"},
        {"row security", "ALTER TABLE " + table + " ENABLE ROW LEVEL SECURITY", "row security"},
        {"no right to insert", "REVOKE INSERT ON " + table + " FROM " + role, "may not use the table"},
        {"no table", "DROP TABLE " + table, "does not exist, and the server never makes it"},
    };
    for (const Weakening& c : cases) {
        SCOPED_TRACE(c.what);
        cluster->query(c.sql);
        const std::string refusal = refusalOf(serverUri());
        EXPECT_NE(refusal.find(c.reason), std::string::npos) << refusal;
        EXPECT_EQ(refusal.find("TCP: The replay store refused the server: "), 0u) << refusal;
        EXPECT_EQ(PostgresReplayStore::inspect(serverUri()), std::vector<std::string>{refusal})
            << "a start's check finds what the start finds";
        EXPECT_TRUE(followTheLines(refusal)) << "the commands the lines named did not fix it";
        EXPECT_EQ(PostgresReplayStore::inspect(serverUri()), std::vector<std::string>{});
    }
    // A table made by hand of the right name without its key could not
    // tell a replay.
    cluster->query("DROP TABLE " + table + "; CREATE TABLE " + table +
                   " (key_pair text NOT NULL, block_digest bytea NOT NULL); GRANT SELECT, INSERT ON " +
                   table + " TO " + role);
    EXPECT_NE(refusalOf(serverUri()).find("no unique key"), std::string::npos) << refusalOf(serverUri());
}

// A server of an earlier release made the table itself, in the database its
// role owned: after the upgrade it is refused, and the administrator's step
// takes the table over with its rows.
TEST_F(PostgresReplayStoreTest, ATableTheServerMadeItselfIsRefusedUntilTheAdministratorTakesItOver) {
    const std::string role = "\"securesocket-server\"";
    cluster->query(
        "DROP SCHEMA securesocket CASCADE; ALTER DATABASE securesocket OWNER TO " + role +
        "; GRANT CREATE ON SCHEMA public TO " + role +
        "; CREATE TABLE public.seen_key_blocks (key_pair text NOT NULL, block_digest bytea NOT NULL, "
        "PRIMARY KEY (key_pair, block_digest)); ALTER TABLE public.seen_key_blocks OWNER TO " +
        role + "; INSERT INTO public.seen_key_blocks VALUES ('" + kPair + "', sha256(decode('" +
        hexOf(block(1)) + "', 'hex')))");
    const std::string refusal = refusalOf(serverUri());
    for (const char* part : {"public.seen_key_blocks", "ALTER TABLE", "REVOKE ALL",
                             "securesocket-server --init-replay-store URI"})
        EXPECT_NE(refusal.find(part), std::string::npos) << part << " in " << refusal;

    const std::vector<std::string> done = PostgresReplayStore::initReplayStore(cluster->uri(), kServerRole);
    EXPECT_NE(done.front().find("Took over the table public.seen_key_blocks"), std::string::npos)
        << done.front();
    cluster->query("REVOKE CREATE ON SCHEMA public FROM " + role);
    EXPECT_EQ(PostgresReplayStore::inspect(serverUri()), std::vector<std::string>{});
    PostgresReplayStore store(settingsFor(serverUri()));
    EXPECT_EQ(admit(store, block(1)), Verdict::replayed) << "the rows came along";
    EXPECT_EQ(admit(store, block(2)), Verdict::admitted);
}

// The rows taken over from a file record keep 16 bytes of the digest: the
// block they stand for is refused, and a block that merely shares no
// prefix with any is admitted.
TEST_F(PostgresReplayStoreTest, ABlockWhoseFirst16BytesATakenOverRecordHoldsIsRefused) {
    PostgresReplayStore store(settingsFor(serverUri()));
    store.takeIn(kPair,
                 hexOf(blockDigest(block(1)).substr(0, 16)) + hexOf(blockDigest(block(2)).substr(0, 16)));
    store.takeIn(kOtherPair, hexOf(blockDigest(block(3)).substr(0, 16)));
    EXPECT_EQ(admit(store, block(1)), Verdict::replayed);
    EXPECT_EQ(admit(store, block(2)), Verdict::replayed);
    EXPECT_EQ(admit(store, block(3)), Verdict::admitted) << "the prefix is another pair's";
    EXPECT_EQ(admit(store, block(3)), Verdict::replayed);
    EXPECT_EQ(rows(kPair), "3");
}

// The limit is counted when a connection is made and by each admission,
// never by a count per admission.
TEST_F(PostgresReplayStoreTest, TheLimitOfRowsOfAKeyPairRefusesPastIt) {
    PostgresReplayStore::Settings limited = settingsFor(serverUri());
    limited.limit = 3;
    {
        PostgresReplayStore store(limited);
        for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(admit(store, block(i)), Verdict::admitted);
        EXPECT_EQ(admit(store, block(3)), Verdict::full);
        EXPECT_EQ(store.rowsOfThePair(), 3u);
    }
    PostgresReplayStore other(settingsFor(serverUri(), kOtherPair));
    EXPECT_EQ(admit(other, block(3)), Verdict::admitted) << "the limit is per key pair";
    PostgresReplayStore restarted(limited);
    EXPECT_TRUE(restarted.full()) << "the rows are counted when the store connects";
    EXPECT_EQ(admit(restarted, block(4)), Verdict::full);
}

// A table dropped while the store runs: the block is refused, the line
// says why and what fixes it, no block is admitted meanwhile, and the
// store serves once the administrator has made the table again.
TEST_F(PostgresReplayStoreTest, ATableGoneAtRunTimeFailsClosedWithALine) {
    CapturedStdout output;
    PostgresReplayStore store(settingsFor(serverUri()));
    ASSERT_EQ(admit(store, block(1)), Verdict::admitted);
    cluster->query(std::string("DROP TABLE ") + PostgresReplayStore::kTable);
    EXPECT_EQ(admit(store, block(2)), Verdict::unavailable);
    ASSERT_TRUE(eventually([&] { return !store.available(); }, bounded(10s)));
    EXPECT_EQ(admit(store, block(3)), Verdict::unavailable);
    // Each connection made anew checks the table, and finds it gone.
    EXPECT_TRUE(eventually(
        [&] {
            return output.sofar().find("does not exist, and the server never makes it") != std::string::npos;
        },
        bounded(10s)));
    PostgresReplayStore::initReplayStore(cluster->uri(), kServerRole);
    ASSERT_TRUE(eventually([&] { return store.available(); }, bounded(10s)));
    EXPECT_EQ(admit(store, block(2)), Verdict::admitted);
    const std::string log = output.finish();
    EXPECT_NE(log.find("does not exist, and the server never makes it"), std::string::npos) << log;
    EXPECT_EQ(log.find("TCP: The replay store refused the server: the table"),
              log.rfind("TCP: The replay store refused the server: the table"))
        << "one line however many connections find it:\n"
        << log;
}

// Every server process of the database stopped: a block is decided within
// the admission bound, the store counts as unreachable with one line and
// refuses at once, and serves again once the processes go on.
TEST_F(PostgresReplayStoreTest, ADatabaseThatAnswersNothingIsDecidedWithinTheBound) {
    PostgresReplayStore::Settings settings = settingsFor(serverUri());
    settings.admissionLimit = 500ms;
    CapturedStdout output;
    PostgresReplayStore store(settings);
    ASSERT_EQ(admit(store, block(1)), Verdict::admitted);
    ASSERT_TRUE(cluster->freeze());
    const testsupport::WaitedAdmission held(store, block(2));
    // Far more than the bound: the verdict comes by the bound, not by the wait.
    EXPECT_EQ(held.wait(PostgresReplayStore::Clock::now() + bounded(10s)), Verdict::unavailable);
    EXPECT_EQ(held.verdict(), Verdict::unavailable);
    EXPECT_FALSE(store.available());
    EXPECT_EQ(store.submit(block(3))->verdict(), Verdict::unavailable) << "refused at once meanwhile";
    cluster->thaw();
    ASSERT_TRUE(eventually([&] { return store.available(); }, bounded(30s)));
    // The insert left unanswered may have committed once the database went
    // on: the block was refused all the same, and may stay refused.
    EXPECT_EQ(admit(store, block(4)), Verdict::admitted);
    EXPECT_EQ(admit(store, block(1)), Verdict::replayed);
    const std::string log = output.finish();
    EXPECT_NE(log.find("TCP: Replay store unreachable: no answer within"), std::string::npos) << log;
    EXPECT_EQ(log.find("TCP: Replay store unreachable"), log.rfind("TCP: Replay store unreachable")) << log;
}

// The database crashed and started again under a running store: refusals
// while it is away, service once it is back, and no admitted block lost.
TEST_F(PostgresReplayStoreTest, ARestartOfTheDatabaseRefusesMeanwhileAndLosesNoAdmittedBlock) {
    CapturedStdout output;
    PostgresReplayStore store(settingsFor(serverUri()));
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
    PostgresReplayStore store(settingsFor(serverUri()));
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
    PostgresReplayStore store(settingsFor(serverUri()));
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
