// SPDX-License-Identifier: MIT
// The arrangement on several machines: PostgreSQL on one host, two hosts
// with two server instances each, all of one key pair and one replay store,
// HAProxy with the shipped configuration on a fourth host and twenty real
// clients on a fifth that know only the balancer. The hosts are network
// namespaces that the test makes; where it cannot, it says so and runs the
// same arrangement on loopback ports.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "Arrangement.h"
#include "BytePatterns.h"
#include "Hosts.h"
#include "LogLines.h"
#include "PeerStages.h"
#include "PostgresCluster.h"
#include "PostgresReplayStore.h"
#include "ReplayStoreSetUp.h"
#include "Replays.h"
#include "WaitedAdmission.h"

namespace {

using namespace deploy;
using namespace reliability;
namespace loglines = testsupport::loglines;
using Clock = std::chrono::steady_clock;

enum Host { kDatabaseHost, kHostA, kHostB, kBalancerHost, kClientHost, kHostCount };
constexpr int kInstancesPerHost = 2;
constexpr int kClients = 20;

struct Instance {
    std::shared_ptr<WorkDir> dir;
    std::unique_ptr<ServerProcess> server;
    Host host;
    // Where it answers the balancer's checks, as the template unit sets one.
    int agentPort;
};

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// Admissions one after another from a server host, for the record: a
// figure, not a bound. The rows are of a pair of their own.
void printAdmissionLatency(const std::string& uri, bool acrossNamespaces) {
    PostgresReplayStore::Settings settings;
    settings.uri = uri;
    settings.keyPair = "SHA256:latency";
    PostgresReplayStore store(settings);
    std::vector<long> micros;
    for (unsigned i = 0; i < 200; ++i) {
        const auto start = Clock::now();
        const auto verdict =
            testsupport::WaitedAdmission(store, randomBytes(128, i)).wait(Clock::now() + bounded(10s));
        micros.push_back(static_cast<long>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
        EXPECT_EQ(verdict, PostgresReplayStore::Verdict::admitted);
    }
    std::sort(micros.begin(), micros.end());
    std::cout << "[figures] admission " << (acrossNamespaces ? "across the namespaces" : "over loopback TCP")
              << ": median " << micros[micros.size() / 2] << " us, 90th percentile "
              << micros[micros.size() * 9 / 10] << " us" << std::endl;
}

class ReplayStoreAcrossHosts : public ::testing::Test {
protected:
    void SetUp() override {
        for (const std::string& missing : {balancerMissing(), PostgresCluster::missing()})
            if (!missing.empty()) GTEST_SKIP() << missing;
        if (!hosts.separate())
            std::cout << "[figures] no network namespaces (" << hosts.whyLoopback()
                      << "): the hosts are loopback ports" << std::endl;
        PostgresCluster::Options database;
        database.listenAddress = hosts.address(kDatabaseHost);
        database.launcher = hosts.launcher(kDatabaseHost);
        cluster = std::make_unique<PostgresCluster>(database);
        ASSERT_TRUE(cluster->ready()) << cluster->log();
        setUpReplayStore(*cluster);

        for (Host host : {kHostA, kHostB})
            for (int i = 0; i < kInstancesPerHost; ++i) ASSERT_TRUE(startInstance(host)) << consoles();
        std::vector<InstanceAddress> addresses;
        for (const Instance& instance : instances)
            addresses.push_back({hosts.address(instance.host), instance.server->port(), instance.agentPort});
        balancer = std::make_unique<Balancer>(addresses, hosts.address(kBalancerHost),
                                              hosts.wrapped(kBalancerHost, HAPROXY_BINARY));
        ASSERT_TRUE(balancer->ready()) << balancer->errors();
    }

    void TearDown() override {
        if (IsSkipped()) return;
        for (Instance& instance : instances) EXPECT_EQ(instance.server->errors(), "");
    }

    // The first instance makes the key pair; every later one gets a copy in
    // a bin/ of its own, as a machine of its own would.
    bool startInstance(Host host) {
        Instance instance{std::make_shared<WorkDir>(), nullptr, host, freePort()};
        instance.dir->setFurtherEntries(
            "bind-ip = " + hosts.bindAddress() + "\nreplay-store = " + cluster->tcpUri(kServerRole) +
            "\nagent-port = " + std::to_string(instance.agentPort) + "\nper-source-startups = 0\n");
        if (!instances.empty()) copyServerKeyPair(*instances.front().dir, *instance.dir);
        instance.server = std::make_unique<ServerProcess>(
            *instance.dir, freePort(), ServerProcess::Start::listening, hosts.wrapped(host, serverBinary()));
        instances.push_back(std::move(instance));
        return instances.back().server->ready();
    }

    std::string consoles() const {
        std::string text;
        for (const Instance& instance : instances)
            text += joined(instance.server->startupLines()) + instance.server->process().unread() +
                    instance.server->errors();
        return text;
    }

    // Twenty clients at once through the balancer, each served: in session,
    // one echo, an orderly exit.
    void serveClients(const std::string& round) {
        Clients clients;
        for (int i = 0; i < kClients; ++i)
            clients.push_back(
                std::make_unique<ConsoleClient>(balancer->port(), clientDir(), hosts.address(kBalancerHost),
                                                hosts.wrapped(kClientHost, clienttest::clientBinary())));
        for (auto& client : clients) client->dial();
        int served = 0;
        for (int i = 0; i < kClients; ++i) {
            ConsoleClient& client = *clients[static_cast<std::size_t>(i)];
            const bool ok = client.inSession() && client.echoes(round + " " + std::to_string(i));
            EXPECT_TRUE(ok) << "client " << i << ": " << client.unread() << client.errors();
            served += ok ? 1 : 0;
        }
        for (auto& client : clients) EXPECT_TRUE(client->exitsCleanly()) << client->unread();
        std::cout << "[figures] " << round << ": " << served << " of " << kClients << " clients served"
                  << std::endl;
    }

    // Waits until every instance has printed a line that starts with start.
    void expectEveryInstanceToLog(const std::string& start) {
        for (Instance& instance : instances) {
            std::vector<std::string> seen;
            EXPECT_TRUE(instance.server->readUntilStarting(start, seen, bounded(30s))) << joined(seen);
        }
    }

    std::vector<Instance*> on(Host host) {
        std::vector<Instance*> found;
        for (Instance& instance : instances)
            if (instance.host == host) found.push_back(&instance);
        return found;
    }

    Hosts hosts{kHostCount};
    std::unique_ptr<PostgresCluster> cluster;
    std::vector<Instance> instances;
    std::unique_ptr<Balancer> balancer;
};

TEST_F(ReplayStoreAcrossHosts, EveryClientIsServedAndARestartOfTheDatabaseLosesNoAdmittedBlock) {
    serveClients("before the restart");

    // A session recorded on its way to an instance on one host, replayed to
    // every instance on the other.
    const CryptoPP::RSAFunction key = instances.front().server->publicKey();
    RecordedSession recorded;
    Instance& recordedAt = *on(kHostA).front();
    hosts.runOn(kHostA, [&] { recorded = recordSession(recordedAt.server->port(), key); });
    hosts.runOn(kHostB, [&] {
        for (Instance* instance : on(kHostB)) replay(*instance->server, recorded);
    });

    // An immediate stop, as a crash: no checkpoint, so every admitted block
    // must come back from the write-ahead log the commits waited for.
    ASSERT_TRUE(cluster->crash());
    expectEveryInstanceToLog(loglines::kStoreUnreachable);
    for (Host host : {kHostA, kHostB})
        hosts.runOn(host, [&] {
            for (Instance* instance : on(host)) expectRefusedBeforeThePublicKey(instance->server->port());
        });
    ConsoleClient duringOutage(balancer->port(), clientDir(), hosts.address(kBalancerHost),
                               hosts.wrapped(kClientHost, clienttest::clientBinary()));
    duringOutage.dial();
    EXPECT_TRUE(duringOutage.endsWithFailure()) << duringOutage.unread();

    ASSERT_TRUE(cluster->start()) << cluster->log();
    const auto restarted = Clock::now();
    expectEveryInstanceToLog(loglines::kStoreReachable);
    const auto reachable = Clock::now();
    // An instance's agent check said "drain" during the outage; the balancer
    // sends it clients again after its next check.
    ASSERT_TRUE(balancer->drainsNoServer(bounded(10s))) << balancer->errors();
    const auto sinceRestart = [&](Clock::time_point then) {
        return std::chrono::duration_cast<Millis>(then - restarted).count();
    };
    std::cout
        << "[figures] every instance reached the store again " << sinceRestart(reachable)
        << " ms after the database accepted connections, and the balancer sent to every one again after "
        << sinceRestart(Clock::now()) << " ms" << std::endl;

    serveClients("after the restart");
    for (Host host : {kHostA, kHostB})
        hosts.runOn(host, [&] {
            for (Instance* instance : on(host)) replay(*instance->server, recorded);
        });
    // Every admitted block is a row: the recorded one and the forty clients'.
    EXPECT_EQ(cluster->query(std::string("SELECT count(*) FROM ") + PostgresReplayStore::kTable),
              std::to_string(2 * kClients + 1));

    hosts.runOn(kHostA, [&] { printAdmissionLatency(cluster->tcpUri(kServerRole), hosts.separate()); });
}

}  // namespace
