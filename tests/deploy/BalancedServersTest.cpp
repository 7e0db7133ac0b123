// SPDX-License-Identifier: MIT
// The shipped deployment on loopback: HAProxy with contrib/haproxy.cfg in
// front of three real servers that share one bin/, and real clients that
// only know the balancer's address.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Arrangement.h"
#include "CommandWords.h"
#include "Loopback.h"
#include "Peer.h"
#include "Pins.h"
#include "Replays.h"

namespace {

using namespace deploy;
using namespace reliability;

constexpr int kInstances = 3;
constexpr int kPlacesPerInstance = 5;
const std::string kConnected = "TCP: Client connected";
const std::string kRefusedReplay = "TCP: Refused a replayed session key from client ";

// Clients that keep coming through the balancer, each a whole session (the
// key exchange, an echo, a pause as a user's, another echo, "exit"), a few at
// a time and a moment apart: load that a restart must not fail.
class ClientLoop {
public:
    ClientLoop(int port, int clients) {
        for (int i = 0; i < clients; ++i) threads.emplace_back([this, port, i] { keepComing(port, i); });
    }
    ~ClientLoop() { stop(); }
    void stop() {
        going = false;
        for (auto& thread : threads)
            if (thread.joinable()) thread.join();
    }
    int served() const { return servedCount.load(); }
    std::vector<std::string> failures() {
        std::lock_guard<std::mutex> guard(lock);
        return failed;
    }

private:
    void keepComing(int port, int client) {
        for (int session = 0; going; ++session) {
            const std::string text =
                "client " + std::to_string(client) + ", session " + std::to_string(session);
            const std::string failure = oneSession(port, text);
            if (failure.empty()) {
                ++servedCount;
            } else {
                std::lock_guard<std::mutex> guard(lock);
                failed.push_back(text + ": " + failure);
            }
            std::this_thread::sleep_for(50ms);
        }
    }
    // The step that failed, or "".
    static std::string oneSession(int port, const std::string& text) {
        try {
            // Within the client's own 10 s for the server's key, and the
            // balancer's queue of the same length.
            Peer peer(port, bounded(20s));
            if (!peer.exchangeKeys()) return "the key exchange failed";
            if (peer.request(text) != kEchoPrefix + text) return "the echo was wrong";
            std::this_thread::sleep_for(300ms);
            if (peer.request(text) != kEchoPrefix + text) return "the second echo was wrong";
            if (peer.request(kExitCommand) != kOkReply) return "exit was not answered OK";
            return "";
        } catch (const SocketException& error) {
            return error.getMessage();
        }
    }

    std::atomic<bool> going{true};
    std::atomic<int> servedCount{0};
    std::mutex lock;
    std::vector<std::string> failed;
    std::vector<std::thread> threads;
};

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += "[" + line + "] ";
    return text;
}

class BalancedServers : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = balancerMissing();
        if (!missing.empty()) GTEST_SKIP() << missing;
        // All at once, in a fresh shared bin/: one of them makes the pair.
        ASSERT_TRUE(instances.startAll()) << instances.consoles();
        balancer = std::make_unique<Balancer>(instances.portsWithAgents());
        ASSERT_TRUE(balancer->ready()) << balancer->errors();
    }

    void TearDown() override {
        if (IsSkipped()) return;
        EXPECT_EQ(instances.errors(), "");
    }

    // What each instance has logged since the last look: the sessions it
    // began and the requests it echoed.
    struct Traffic {
        std::vector<int> sessions;
        std::multiset<std::string> echoed;
        int refusedReplays = 0;
    };
    Traffic trafficSinceLastLook() {
        Traffic traffic;
        for (int i = 0; i < instances.count(); ++i) {
            const auto lines = instances.newLines(i);
            traffic.sessions.push_back(static_cast<int>(std::count(lines.begin(), lines.end(), kConnected)));
            for (const auto& line : lines) {
                if (line.rfind(kRefusedReplay, 0) == 0) ++traffic.refusedReplays;
                const std::size_t echoed = line.find(" received: ");
                if (line.rfind("TCP: Worker ", 0) == 0 && echoed != std::string::npos)
                    traffic.echoed.insert(line.substr(echoed + 11));
            }
        }
        return traffic;
    }

    // Each client echoes a text of its own and passes a 1 MB test; the
    // texts, which the instances must have logged between them.
    std::multiset<std::string> echoAndTest(Clients& clients, const std::string& tag) {
        std::multiset<std::string> texts;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            const std::string text = tag + " " + std::to_string(i);
            EXPECT_TRUE(clients[i]->echoes(text)) << clients[i]->unread();
            EXPECT_TRUE(clients[i]->passesTest("1")) << clients[i]->unread();
            texts.insert(text);
        }
        return texts;
    }

    // Established connections to each instance, the most of a few looks a
    // moment apart. The checks go to the agent ports, so only the balancer's
    // connections come here; but one read of the kernel's table, which other
    // tests change all the time, can show an entry twice (counted once) or
    // pass over one, and a sixth connection shows in every look.
    std::vector<int> connectionsToInstances() {
        std::vector<int> most(static_cast<std::size_t>(instances.count()), 0);
        for (int look = 0; look < 3; ++look) {
            for (int i = 0; i < instances.count(); ++i)
                most[static_cast<std::size_t>(i)] =
                    std::max(most[static_cast<std::size_t>(i)],
                             connectionsTo(instances.ports()[static_cast<std::size_t>(i)]));
            std::this_thread::sleep_for(50ms);
        }
        return most;
    }

    // For the record of a failure: where the connections are, and each
    // state change of the server lines that the balancer reported (a check
    // that failed under load marks an instance down, and its places go
    // unused until it is up again).
    std::string whereTheConnectionsAre() {
        std::string text = "connections to each instance:";
        for (int count : connectionsToInstances()) text += " " + std::to_string(count);
        return text + "; the balancer said: " + balancer->errors();
    }

    Instances instances{kInstances};
    std::unique_ptr<Balancer> balancer;
};

TEST_F(BalancedServers, FifteenClientsAtOnceAreServedFiveByEachInstanceAndMoreWaitInTheBalancer) {
    Clients clients;
    ASSERT_TRUE(openSessions(clients, balancer->port(), kInstances * kPlacesPerInstance))
        << whereTheConnectionsAre();
    const auto texts = echoAndTest(clients, "hello from client");
    const Traffic traffic = trafficSinceLastLook();
    EXPECT_EQ(traffic.sessions, std::vector<int>(kInstances, kPlacesPerInstance)) << whereTheConnectionsAre();
    EXPECT_EQ(traffic.echoed, texts);

    // Every place is taken: further clients wait in the balancer's queue,
    // and no instance is handed a sixth connection.
    Clients queued;
    for (int i = 0; i < 3; ++i) {
        queued.push_back(std::make_unique<ConsoleClient>(balancer->port()));
        queued.back()->dial();
    }
    std::this_thread::sleep_for(bounded(500ms));
    EXPECT_EQ(connectionsToInstances(), std::vector<int>(kInstances, kPlacesPerInstance))
        << balancer->errors();
    for (auto& client : queued) EXPECT_FALSE(client->inSession(100ms));

    // Each session that ends lets one queued client in.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(clients[static_cast<std::size_t>(i)]->exitsCleanly());
    for (auto& client : queued)
        EXPECT_TRUE(client->inSession()) << client->unread() << "; " << whereTheConnectionsAre();
    const auto queuedTexts = echoAndTest(queued, "queued client");
    EXPECT_EQ(trafficSinceLastLook().echoed, queuedTexts);
    for (auto& client : queued) EXPECT_TRUE(client->exitsCleanly());
    for (std::size_t i = 3; i < clients.size(); ++i) EXPECT_TRUE(clients[i]->exitsCleanly());
}

// Each balancer process counts only its own connections: after a reload
// the new one holds none, and HAProxy reads no agent answer as "hold none"
// (maxconn:0 is no bound). Connections it sends to a full instance wait in
// that instance's listen queue: no instance runs a sixth session, and the
// waiting clients are served in turn as sessions end.
TEST_F(BalancedServers, AReloadUnderLoadStartsNoSixthSessionOnAnyInstance) {
    Clients clients;
    ASSERT_TRUE(openSessions(clients, balancer->port(), kInstances * kPlacesPerInstance));
    trafficSinceLastLook();
    ASSERT_TRUE(balancer->reload()) << balancer->errors();

    Clients queued;
    for (int i = 0; i < kInstances; ++i) {
        queued.push_back(std::make_unique<ConsoleClient>(balancer->port()));
        queued.back()->dial();
    }
    std::this_thread::sleep_for(bounded(500ms));
    for (auto& client : queued) EXPECT_FALSE(client->inSession(100ms));
    EXPECT_EQ(trafficSinceLastLook().sessions, std::vector<int>(kInstances, 0));

    // The old process still serves its sessions to their end. The queued
    // clients wait within their own 10 s for the server's public key.
    for (auto& client : clients) EXPECT_TRUE(client->exitsCleanly());
    for (auto& client : queued) EXPECT_TRUE(client->inSession()) << client->unread();
    const auto queuedTexts = echoAndTest(queued, "through the new process");
    const Traffic traffic = trafficSinceLastLook();
    EXPECT_EQ(traffic.echoed, queuedTexts);
    for (int sessions : traffic.sessions) EXPECT_LE(sessions, kPlacesPerInstance);
    for (auto& client : queued) EXPECT_TRUE(client->exitsCleanly());
}

// After a reload the old process's connections come from the balancer's
// address as the new one's do: the agent tells the new one no more than the
// five places, so no instance holds more than its five and those queued, and
// every client is served.
TEST_F(BalancedServers, AReloadUnderLoadFailsNoClient) {
    ClientLoop load(balancer->port(), 2 * kInstances);
    std::this_thread::sleep_for(bounded(1s));
    ASSERT_TRUE(balancer->reload()) << balancer->errors();
    std::this_thread::sleep_for(bounded(3s));
    load.stop();
    EXPECT_EQ(joined(load.failures()), "") << whereTheConnectionsAre();
    EXPECT_GT(load.served(), 0);
}

// SIGTERM to one instance after the other, each started again once the
// balancer takes it again, as a rolling restart under systemd does: the
// instance says "drain" at once, so the balancer sends it no more clients,
// and it serves its sessions to their end before it stops.
TEST_F(BalancedServers, ARollingRestartUnderLoadFailsNoClient) {
    ClientLoop load(balancer->port(), 2 * kInstances);
    for (int i = 0; i < kInstances; ++i) {
        SCOPED_TRACE("instance " + std::to_string(i));
        // Sessions under way on every instance.
        std::this_thread::sleep_for(bounded(1s));
        const std::size_t mark = balancer->reported();
        const Instances::Restart restart = instances.restart(i, SIGTERM, bounded(60s));
        EXPECT_EQ(ServerProcess::checkShutdown(restart.ending, 0, ServerProcess::kAnyCount), "");
        ASSERT_TRUE(restart.ready) << instances.consoles();
        ASSERT_TRUE(balancer->takesAgain("instance" + std::to_string(i + 1), mark, bounded(30s)))
            << balancer->errors();
    }
    load.stop();
    EXPECT_EQ(joined(load.failures()), "") << whereTheConnectionsAre();
    EXPECT_GT(load.served(), 0);
}

// A stopped process still completes connections from its listen queue, so
// the plain connect check passes; only its agent check, which its loop
// must answer, shows that it serves no one.
TEST_F(BalancedServers, AnInstanceWhoseLoopIsStuckIsPassedOver) {
    instances.at(0).process().signal(SIGSTOP);
    ASSERT_TRUE(balancer->saysDown("instance1", bounded(20s))) << balancer->errors();
    trafficSinceLastLook();
    Clients clients;
    EXPECT_TRUE(openSessions(clients, balancer->port(), (kInstances - 1) * kPlacesPerInstance));
    instances.at(0).process().signal(SIGCONT);
    const Traffic traffic = trafficSinceLastLook();
    EXPECT_EQ(traffic.sessions, (std::vector<int>{0, kPlacesPerInstance, kPlacesPerInstance}));
    for (auto& client : clients) EXPECT_TRUE(client->exitsCleanly());
}

// The instances see only the balancer's address, so the balancer bounds
// what one client address may hold: past 50 connections it closes each new
// one from that address at once, and other addresses are not touched.
TEST_F(BalancedServers, TheBalancerClosesConnectionsFromOneAddressPastItsBound) {
    const int bound = 50;
    // The end of the connection, orderly or by a reset, within limit and
    // before any byte.
    auto endsWithin = [](const Descriptor& fd, Millis limit) {
        char byte = 0;
        return waitReadable(fd.get(), limit) && ::recv(fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
    };
    auto ended = [&](const std::vector<Descriptor>& fds) {
        return std::count_if(fds.begin(), fds.end(),
                             [&](const Descriptor& fd) { return endsWithin(fd, 0ms); });
    };
    std::vector<Descriptor> fromOne;
    for (int i = 0; i <= bound; ++i)
        fromOne.push_back(rawConnectFrom(kAttackerSource, balancer->port(), bounded(10s)));
    // The balancer's threads take them in no fixed order: one of them, any,
    // is the one past the bound.
    const auto deadline = std::chrono::steady_clock::now() + bounded(5s);
    while (ended(fromOne) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    Descriptor other = rawConnectFrom("127.0.0.3", balancer->port(), bounded(10s));
    ASSERT_TRUE(other);
    EXPECT_FALSE(endsWithin(other, bounded(500ms))) << "a connection from another address was closed";
    EXPECT_EQ(ended(fromOne), 1);
}

TEST_F(BalancedServers, AnInterruptedInstanceLeavesTheOthersServingNewClients) {
    Clients clients;
    ASSERT_TRUE(openSessions(clients, balancer->port(), kInstances * kPlacesPerInstance));
    trafficSinceLastLook();

    const auto ending = instances.at(0).interrupt(bounded(10s));
    EXPECT_EQ(ServerProcess::checkShutdown(ending, kPlacesPerInstance, 0), "");

    // The five sessions of the stopped instance are cut off; the other ten
    // go on.
    Clients survivors;
    for (auto& client : clients) {
        if (client->echoes("still there?"))
            survivors.push_back(std::move(client));
        else
            EXPECT_TRUE(client->endsWithFailure()) << client->unread();
    }
    EXPECT_EQ(survivors.size(), static_cast<std::size_t>((kInstances - 1) * kPlacesPerInstance));
    for (auto& client : survivors) EXPECT_TRUE(client->exitsCleanly());

    // New clients right away, before the balancer's check has noticed: a
    // connection to the stopped instance is refused and retried elsewhere.
    trafficSinceLastLook();
    Clients fresh;
    ASSERT_TRUE(openSessions(fresh, balancer->port(), (kInstances - 1) * kPlacesPerInstance));
    const auto texts = echoAndTest(fresh, "after the interrupt");
    const Traffic traffic = trafficSinceLastLook();
    EXPECT_EQ(traffic.sessions, (std::vector<int>{0, kPlacesPerInstance, kPlacesPerInstance}));
    EXPECT_EQ(traffic.echoed, texts);
    for (auto& client : fresh) EXPECT_TRUE(client->exitsCleanly());
}

TEST_F(BalancedServers, AClientThatPinnedTheBalancerOnceIsServedByEveryInstance) {
    const auto dir = clientDir();
    std::set<int> servedBy;
    trafficSinceLastLook();
    for (int run = 0; run < 4 * kInstances && static_cast<int>(servedBy.size()) < kInstances; ++run) {
        ConsoleClient client(balancer->port(), dir);
        client.dial();
        ASSERT_TRUE(client.inSession()) << client.unread() << client.errors();
        EXPECT_TRUE(client.echoes("pinned, run " + std::to_string(run)));
        EXPECT_TRUE(client.exitsCleanly()) << client.unread();
        const Traffic traffic = trafficSinceLastLook();
        for (int i = 0; i < kInstances; ++i)
            if (traffic.sessions[static_cast<std::size_t>(i)] > 0) servedBy.insert(i);
    }
    EXPECT_EQ(servedBy.size(), static_cast<std::size_t>(kInstances));
    // One pin, made on the first run; every later run found it matching.
    EXPECT_EQ(linesOf(readFile(dir->file("bin/known_servers"))).size(), 1u);
    const std::string fingerprint = fingerprintOfKeyFile(instances.shared().file("bin/public.key"));
    EXPECT_EQ(readFile(dir->file("client.stderr")),
              firstContactNotice("127.0.0.1", balancer->port(), fingerprint) + "\n");
}

// A client's session to the balancer, recorded on the wire, is played again
// by an attacker with a key pair of its own: to each instance in turn, the
// one that served the victim included, and once more through the balancer.
TEST_F(BalancedServers, ASessionKeyBlockAcceptedThroughOneInstanceIsRefusedByEveryInstance) {
    trafficSinceLastLook();
    const RecordedSession recorded = recordSession(balancer->port(), instances.at(0).publicKey());
    EXPECT_EQ(trafficSinceLastLook().echoed, std::multiset<std::string>{kSecret});

    for (int i = 0; i < kInstances; ++i) {
        SCOPED_TRACE("replayed to instance " + std::to_string(i));
        replay(instances.at(i), recorded);
    }
    // Each instance's burst of replay refusals ends a quiet second after its
    // last: the replay through the balancer then opens a burst of its own,
    // whose first refusal names its client.
    std::this_thread::sleep_for(1500ms);
    replayTo(balancer->port(), recorded);
    const Traffic traffic = trafficSinceLastLook();
    EXPECT_TRUE(traffic.echoed.empty());
    EXPECT_EQ(traffic.sessions, std::vector<int>(kInstances, 0));
    EXPECT_EQ(traffic.refusedReplays, 1) << "the replay through the balancer";
}

// Instances started together in a fresh shared bin/ all take one pair: the
// one in the files, which each then sends to its clients.
TEST(FirstStart, InstancesStartedAtOnceInAFreshSharedBinEndWithOnePair) {
    const int rounds = scaled(10);
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Instances instances(kInstances);
        ASSERT_TRUE(instances.startAll()) << instances.consoles();
        const CryptoPP::Integer modulus = instances.at(0).publicKey().GetModulus();
        for (int i = 0; i < kInstances; ++i) {
            Peer peer(instances.ports()[static_cast<std::size_t>(i)]);
            ASSERT_TRUE(peer.receiveServerKey());
            EXPECT_EQ(peer.socket().getPeerPublicKey()->GetModulus(), modulus) << "instance " << i;
        }
        EXPECT_EQ(instances.errors(), "");
    }
}

}  // namespace
