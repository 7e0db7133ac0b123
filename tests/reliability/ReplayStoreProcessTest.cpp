// SPDX-License-Identifier: MIT
// The real server with its replay record in a PostgreSQL cluster that the
// test makes itself: a recorded session replayed to another instance of the
// same key pair, the database away at start and in the middle of the run,
// and the starts that the setting or the database refuse.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CommandWords.h"
#include "LogLines.h"
#include "Loopback.h"
#include "PeerStages.h"
#include "PostgresFixture.h"
#include "RefusalBurst.h"
#include "Replays.h"
#include "Report.h"
#include "ServerProcess.h"

namespace {

using namespace reliability;
namespace loglines = testsupport::loglines;

// An instance whose working directory has a bin/ of its own, with the key
// pair of another instance copied in when given: instances on separate
// machines, which share nothing but the store.
std::unique_ptr<ServerProcess> instance(const std::string& uri, const ServerProcess* samePairAs = nullptr,
                                        const std::string& moreEntries = "") {
    auto dir = std::make_shared<WorkDir>();
    dir->setFurtherEntries("replay-store = " + uri + "\n" + moreEntries);
    if (samePairAs) copyServerKeyPair(samePairAs->dir(), *dir);
    return std::make_unique<ServerProcess>(dir);
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

using ReplayStoreProcessTest = WithPostgres;

// Without the shared store each of these instances would keep a record of
// its own, and the replay to the second one would be served.
TEST_F(ReplayStoreProcessTest, ABlockAdmittedByOneInstanceIsRefusedByEveryOtherOfTheSamePair) {
    auto first = instance(serverUri());
    ASSERT_TRUE(first->ready()) << joined(first->startupLines()) << first->errors();
    auto second = instance(serverUri(), first.get());
    ASSERT_TRUE(second->ready()) << joined(second->startupLines()) << second->errors();

    const RecordedSession recorded = recordSession(first->port(), first->publicKey());
    replay(*second, recorded);
    replay(*first, recorded);

    // A new instance of the pair finds the block where the others left it.
    second.reset();
    auto third = instance(serverUri(), first.get());
    ASSERT_TRUE(third->ready()) << joined(third->startupLines());
    replay(*third, recorded);
}

// While the store is away the balancer's agent check is told to drain the
// instance, and "ready" again once it is back.
TEST_F(ReplayStoreProcessTest, ADatabaseAwayAtStartLeavesTheServerRefusingUntilItIsBack) {
    ASSERT_TRUE(cluster->stop());
    const int agentPort = freePort();
    auto server = instance(serverUri(), nullptr, "agent-port = " + std::to_string(agentPort) + "\n");
    ASSERT_TRUE(server->ready()) << joined(server->startupLines()) << server->errors();
    const std::string startup = joined(server->startupLines());
    EXPECT_NE(startup.find(loglines::kStoreUnreachable), std::string::npos) << startup;
    EXPECT_EQ(agentAnswer(agentPort), "drain\n");

    const int kRefused = 3;
    for (int i = 0; i < kRefused; ++i) expectRefusedBeforeThePublicKey(server->port());
    std::vector<std::string> seen;
    EXPECT_TRUE(server->readUntil(loglines::kStoreRefusalsBegin, seen, bounded(10s))) << joined(seen);

    ASSERT_TRUE(cluster->start()) << cluster->log();
    ASSERT_TRUE(server->readUntil(loglines::kStoreReachable, seen, bounded(30s))) << joined(seen);
    // Past the quiet gap the next pass of the loop ends the burst with its count.
    std::this_thread::sleep_for(RefusalBurst::kQuietGap + 100ms);
    auto client = inSession(server->port());
    EXPECT_EQ(client->request("hello"), kEchoPrefix + std::string("hello"));
    const std::string answer = agentAnswer(agentPort);
    EXPECT_EQ(answer.rfind("maxconn:", 0), 0u) << answer;
    EXPECT_TRUE(server->readUntil(
        [](const std::string& line) { return loglines::storeRefusalsEnded(line) >= 0; }, seen, bounded(10s)))
        << joined(seen);
    EXPECT_EQ(loglines::storeRefusalsEnded(seen.back()), kRefused);
}

TEST_F(ReplayStoreProcessTest, AnOutageRefusesNewClientsKeepsSessionsAndLosesNoAdmittedBlock) {
    auto server = instance(serverUri());
    ASSERT_TRUE(server->ready()) << joined(server->startupLines()) << server->errors();
    const RecordedSession recorded = recordSession(server->port(), server->publicKey());
    auto ongoing = inSession(server->port());
    // Answered once the server has admitted the block: the session runs.
    ASSERT_EQ(ongoing->request("before"), kEchoPrefix + std::string("before"));

    ASSERT_TRUE(cluster->stop());
    std::vector<std::string> seen;
    ASSERT_TRUE(server->readUntilStarting(loglines::kStoreUnreachable, seen, bounded(30s))) << joined(seen);
    expectRefusedBeforeThePublicKey(server->port());
    EXPECT_EQ(ongoing->request("still here"), kEchoPrefix + std::string("still here"))
        << "a running session goes on";

    ASSERT_TRUE(cluster->start()) << cluster->log();
    ASSERT_TRUE(server->readUntil(loglines::kStoreReachable, seen, bounded(30s))) << joined(seen);
    auto after = inSession(server->port());
    EXPECT_EQ(after->request("back"), kEchoPrefix + std::string("back"));
    replay(*server, recorded);
}

// A client whose admission the database holds up (another session holds a
// lock on the table) holds no one else: the loop takes another client
// through its exchange up to the session-key block meanwhile, while the
// first still waits. Once the lock goes, both are served.
TEST_F(ReplayStoreProcessTest, AnAdmissionTheDatabaseHoldsUpHoldsNoOtherExchange) {
    auto server = instance(serverUri());
    ASSERT_TRUE(server->ready()) << joined(server->startupLines()) << server->errors();
    StoreTableLock lock(*cluster);
    ASSERT_TRUE(lock.take()) << lock.pool();
    auto waiting = pastServerBlock(server->port());
    waiting->sendOwnBlock();
    ASSERT_TRUE(lock.holdsAnInsertUp()) << lock.pool() << "\n" << server->errors();
    Peer other(server->port());
    const bool otherReachedItsBlock =
        other.receiveServerKey() && other.sendOwnKey() && other.receiveServerBlock();
    EXPECT_TRUE(otherReachedItsBlock) << "an admission held up by the database stopped another exchange";
    EXPECT_FALSE(waiting->closedByServer(Millis(0)))
        << "the waiting client was given up before the other came";
    lock.release();
    EXPECT_EQ(waiting->request("first"), kEchoPrefix + std::string("first"));
    if (otherReachedItsBlock) {
        other.sendOwnBlock();
        EXPECT_EQ(other.request("second"), kEchoPrefix + std::string("second"));
    }

    // SIGINT while an admission is held up ends the server; the lock stays.
    ASSERT_TRUE(lock.take()) << lock.pool();
    auto last = pastServerBlock(server->port());
    last->sendOwnBlock();
    ASSERT_TRUE(lock.holdsAnInsertUp()) << lock.pool() << "\n" << server->errors();
    const auto stopAt = std::chrono::steady_clock::now();
    EXPECT_EQ(server->interrupt(bounded(10s)).status, std::optional<int>(0))
        << "SIGINT waited for the database";
    printLine("[figures] SIGINT while an admission waited on a table lock ended the server in " +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - stopAt)
                                 .count()) +
              " ms");
}

// The switch from the file record to the store takes the records of bin/
// along: a session recorded before the switch is refused after it. A start
// on the file record after that is refused, since the file would admit
// every session recorded in the store meanwhile.
TEST_F(ReplayStoreProcessTest, SwitchingBetweenTheFileRecordAndTheStoreEitherWayRefusesARecordedSession) {
    auto dir = std::make_shared<WorkDir>();
    RecordedSession underTheFile, underTheStore;
    {
        ServerProcess onFile(dir);
        ASSERT_TRUE(onFile.ready()) << joined(onFile.startupLines()) << onFile.errors();
        underTheFile = recordSession(onFile.port(), onFile.publicKey());
    }
    dir->setFurtherEntries("replay-store = " + serverUri() + "\n");
    {
        ServerProcess onStore(dir);
        ASSERT_TRUE(onStore.ready()) << joined(onStore.startupLines()) << onStore.errors();
        const std::string startup = joined(onStore.startupLines());
        EXPECT_NE(startup.find("TCP: Took 1 entries of 1 replay records in bin/ into the replay store"),
                  std::string::npos)
            << startup;
        replay(onStore, underTheFile);
        underTheStore = recordSession(onStore.port(), onStore.publicKey());
    }
    EXPECT_TRUE(std::filesystem::exists(dir->file("bin/seen_key_blocks.in-store")));
    EXPECT_FALSE(std::filesystem::exists(dir->file("bin/seen_key_blocks")));
    EXPECT_TRUE(std::filesystem::exists(dir->file("bin/seen_key_blocks.taken")));
    EXPECT_EQ(readFile(dir->file("bin/seen_key_blocks.in-store")), "replay-store = " + serverUri() + "\n");

    // Back to the file record: refused, with the way back to the store.
    dir->setFurtherEntries("");
    const int port = freePort();
    dir->writeConfig(port);
    ServerProcess onFileAgain(*dir, port, ServerProcess::Start::asSetUp);
    EXPECT_EQ(onFileAgain.process().wait(bounded(30s)), std::optional<int>(255));
    const std::string output = onFileAgain.process().readToEnd(bounded(5s));
    EXPECT_NE(output.find("TCP: The replay record of this server is in the replay store that "
                          "bin/seen_key_blocks.in-store names: set replay-store to that store in socket.conf "
                          "again"),
              std::string::npos)
        << output;

    dir->setFurtherEntries("replay-store = " + serverUri() + "\n");
    ServerProcess backOnStore(dir);
    ASSERT_TRUE(backOnStore.ready()) << joined(backOnStore.startupLines()) << backOnStore.errors();
    replayAndEndItsBurst(backOnStore, underTheFile);
    replay(backOnStore, underTheStore);
}

// Every process of the database stopped: a client's block is decided within
// the store's bound of 5 s, well before the exchange's own deadline of 10 s,
// with one line; the agent says drain while it lasts, and the server serves
// again once the database goes on.
TEST_F(ReplayStoreProcessTest, ADatabaseThatAnswersNothingRefusesWithinTheBoundAndDrains) {
    const int agentPort = freePort();
    auto server = instance(serverUri(), nullptr, "agent-port = " + std::to_string(agentPort) + "\n");
    ASSERT_TRUE(server->ready()) << joined(server->startupLines()) << server->errors();
    auto before = inSession(server->port());
    ASSERT_EQ(before->request("before"), kEchoPrefix + std::string("before"));
    before.reset();

    ASSERT_TRUE(cluster->freeze());
    auto waiting = pastServerBlock(server->port());
    const auto sent = std::chrono::steady_clock::now();
    waiting->sendOwnBlock();
    EXPECT_TRUE(waiting->closedByServer(bounded(30s)));
    const auto decidedAfter = std::chrono::steady_clock::now() - sent;
    printLine("[figures] a block offered to a database that answers nothing was refused after " +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(decidedAfter).count()) +
              " ms");
    std::vector<std::string> seen;
    EXPECT_TRUE(
        server->readUntilStarting("TCP: Replay store unreachable: no answer within", seen, bounded(10s)))
        << joined(seen);
    EXPECT_EQ(agentAnswer(agentPort), "drain\n");
    expectRefusedBeforeThePublicKey(server->port());
    cluster->thaw();

    seen.clear();
    EXPECT_TRUE(server->readUntil(loglines::kStoreReachable, seen, bounded(30s))) << joined(seen);
    for (const std::string& line : seen)
        EXPECT_EQ(line.rfind(loglines::kStoreUnreachable, 0), std::string::npos) << "a second line: " << line;
    auto after = inSession(server->port());
    EXPECT_EQ(after->request("back"), kEchoPrefix + std::string("back"));
    const std::string answer = agentAnswer(agentPort);
    EXPECT_EQ(answer.rfind("maxconn:", 0), 0u) << answer;
    EXPECT_EQ(server->errors(), "");
}

// The fenced blocks of a kind in the deployment guide's section on the
// replay store, in order.
std::vector<std::string> guideBlocks(const std::string& kind) {
    const std::string guide = readFile(DEPLOY_GUIDE);
    const std::size_t from = guide.find("### The replay store in PostgreSQL");
    const std::size_t to = guide.find("\n### ", from + 1);
    const std::string section = guide.substr(from, to - from);
    std::vector<std::string> blocks;
    const std::string fence = "```" + kind + "\n";
    for (std::size_t at = section.find(fence); at != std::string::npos; at = section.find(fence, at)) {
        at += fence.size();
        const std::size_t end = section.find("```", at);
        blocks.push_back(section.substr(at, end - at));
        at = end;
    }
    return blocks;
}

// The deployment guide's steps for the store, as written, on a cluster
// with neither the role nor the database: its commands as the postgres
// user, then a server as the units' role with the guide's replay-store
// line; then the guide's SQL for a database without the program.
TEST(ReplayStoreGuide, TheDeploymentGuidesStepsMakeAStoreTheUnitsRoleServes) {
    const std::string why = testsupport::PostgresCluster::missing();
    if (!why.empty()) GTEST_SKIP() << why;
    testsupport::PostgresCluster::Options bare;
    bare.makeDatabase = false;
    testsupport::PostgresCluster cluster(bare);
    ASSERT_TRUE(cluster.ready()) << cluster.log();

    const std::vector<std::string> commands = guideBlocks("sh");
    ASSERT_FALSE(commands.empty());
    std::istringstream lines(commands.front());
    int ran = 0;
    for (std::string line; std::getline(lines, line);) {
        const std::string prefix = "sudo -u postgres ";
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        std::istringstream words(line.substr(prefix.size()));
        std::vector<std::string> arguments{std::istream_iterator<std::string>(words), {}};
        std::string program = arguments.front();
        arguments.erase(arguments.begin());
        if (program == "securesocket-server") program = std::filesystem::absolute(serverBinary()).string();
        std::string output;
        EXPECT_EQ(cluster.runAsPostgres(program, arguments, output), std::optional<int>(0)) << line << "\n"
                                                                                            << output;
        ++ran;
    }
    EXPECT_EQ(ran, 3);

    // The guide's line, with the test cluster's socket for /run/postgresql
    // and the role peer authentication would give the units' user.
    const std::string guideUri = "postgresql:///securesocket?host=/run/postgresql";
    ASSERT_NE(readFile(DEPLOY_GUIDE).find("replay-store = " + guideUri + "\n"), std::string::npos);
    const std::string uri = "postgresql:///securesocket?host=" + cluster.socketDirectory() +
                            "&port=" + std::to_string(cluster.port()) + "&user=" + testsupport::kServerRole;
    EXPECT_EQ(PostgresReplayStore::inspect(uri), std::vector<std::string>{});
    auto server = instance(uri);
    ASSERT_TRUE(server->ready()) << joined(server->startupLines()) << server->errors();
    const RecordedSession recorded = recordSession(server->port(), server->publicKey());
    replay(*server, recorded);
    server.reset();

    const std::vector<std::string> sql = guideBlocks("sql");
    ASSERT_FALSE(sql.empty());
    cluster.query("DROP SCHEMA securesocket CASCADE");
    cluster.query(sql.front());
    EXPECT_EQ(PostgresReplayStore::inspect(uri), std::vector<std::string>{}) << sql.front();
}

TEST_F(ReplayStoreProcessTest, AStartTheSettingOrTheDatabaseRefusesEndsWithItsLineAndStatus255) {
    struct Case {
        const char* what;
        std::string uri;
        const char* line;
        bool tableWithoutItsKey = false;
    };
    const Case cases[] = {
        {"a password in the URI", "postgresql://postgres:s3cr3tword@localhost/securesocket",
         "TCP: The replay-store URI carries a password; keep it in a .pgpass or service file instead"},
        {"a password as a parameter", serverUri() + "&password=s3cr3tword",
         "TCP: The replay-store URI carries a password; keep it in a .pgpass or service file instead"},
        {"a password in a URI libpq cannot read", "postgresql://postgres:s3cr3tword@[::1/securesocket",
         "TCP: The replay-store setting is no PostgreSQL connection URI that libpq can read"},
        {"a role the database does not know", cluster->uri("nobody"),
         "TCP: The replay store refused the server: "},
        // Made last: a table of the right name without its key could not
        // tell a replay.
        {"a table without its unique key", serverUri(), "has no unique key on (key_pair, block_digest)",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.tableWithoutItsKey)
            cluster->query(
                std::string("DROP TABLE ") + PostgresReplayStore::kTable + "; CREATE TABLE " +
                PostgresReplayStore::kTable +
                " (key_pair text NOT NULL, block_digest bytea NOT NULL); GRANT SELECT, INSERT ON " +
                PostgresReplayStore::kTable + " TO \"" + kServerRole + "\"");
        WorkDir dir;
        const int port = freePort();
        writeFile(dir.file("socket.conf"),
                  "bind-ip = 127.0.0.1\nport = " + std::to_string(port) + "\nreplay-store = " + c.uri + "\n");
        ServerProcess server(dir, port, ServerProcess::Start::asSetUp);
        EXPECT_EQ(server.process().wait(bounded(30s)), std::optional<int>(255));
        const std::string output = server.process().readToEnd(bounded(5s)) + server.errors();
        EXPECT_NE(output.find(c.line), std::string::npos) << output;
        EXPECT_EQ(output.find("s3cr3t"), std::string::npos) << output;
    }
}

// A store that takes the connection and never answers: the server is still
// connecting to it when SIGINT comes, and must end at once, not when its
// connection's deadline has passed.
TEST(ReplayStoreAtStart, SigintWhileTheStoreDoesNotAnswerEndsTheServerAtOnce) {
    testsupport::RawListener silentStore;
    ASSERT_TRUE(silentStore.ok());
    WorkDir dir;
    const int port = freePort();
    writeFile(dir.file("socket.conf"), "bind-ip = 127.0.0.1\nport = " + std::to_string(port) +
                                           "\nreplay-store = postgresql://127.0.0.1:" +
                                           std::to_string(silentStore.port()) + "/securesocket\n");
    ServerProcess server(dir, port, ServerProcess::Start::asSetUp);
    const testsupport::Descriptor held = silentStore.accept(bounded(30s));
    const ServerProcess::Ending ending = server.interrupt(bounded(1s));
    EXPECT_EQ(ServerProcess::checkShutdown(ending, 0, 0), "");
}

}  // namespace
