// SPDX-License-Identifier: MIT
// The real server's agent port on loopback: what a balancer's agent check
// reads from it as sessions start and end, and while the server stops.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "CommandWords.h"
#include "LogLines.h"
#include "Loopback.h"
#include "Peer.h"
#include "ServerProcess.h"

namespace {

using namespace std::chrono_literals;
using namespace testsupport;
using namespace testsupport::loglines;

const std::string kBalancer = "127.0.0.1";
const std::string kOtherHost = "127.0.0.2";
const std::string kThirdHost = "127.0.0.3";

std::string places(int count) { return "maxconn:" + std::to_string(count) + " ready\n"; }

class AgentPort : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<ServerProcess>(
            ServerProcess::MoreConfig{"agent-port = " + std::to_string(agentPort) + "\n"});
        ASSERT_TRUE(server->ready()) << server->process().unread();
    }
    void TearDown() override { EXPECT_EQ(server->errors(), ""); }

    ::testing::AssertionResult linesAre(const std::vector<std::string>& lines) {
        for (const std::string& line : lines) {
            const std::string got = server->nextLine(bounded(15s)).value_or("<no line>");
            if (got != line)
                return ::testing::AssertionFailure() << "expected \"" << line << "\", got \"" << got << "\"";
        }
        return ::testing::AssertionSuccess();
    }

    int agentPort = freePort();
    std::unique_ptr<ServerProcess> server;
};

// A balancer counts only its own connections against maxconn, so each asker
// is told what it holds plus what nobody holds, and a full server says 1.
TEST_F(AgentPort, EachAskerIsToldItsOwnSessionsAndTheFreePlacesAndTheChecksWriteNoLine) {
    struct Step {
        const char* what;
        std::string newSessionFrom;  // empty: none
        std::string asker;
        std::string answer;
    };
    const std::vector<Step> steps = {
        {"idle", "", kBalancer, places(5)},
        {"one session of another host", kOtherHost, kBalancer, places(4)},
        {"that host holds it", "", kOtherHost, places(5)},
        {"one session of the balancer's own", kBalancer, kBalancer, places(4)},
        {"a third host", "", kThirdHost, places(3)},
        {"three sessions", kOtherHost, kThirdHost, places(2)},
        {"four sessions", kOtherHost, kThirdHost, places(1)},
        {"five sessions: full", kOtherHost, kThirdHost, places(1)},
        {"full, the balancer holds one", "", kBalancer, places(1)},
        {"full, the other host holds four", "", kOtherHost, places(4)},
    };
    std::vector<std::unique_ptr<Peer>> sessions;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (!step.newSessionFrom.empty()) {
            sessions.push_back(std::make_unique<Peer>(server->port(), bounded(20s), step.newSessionFrom));
            ASSERT_TRUE(sessions.back()->exchangeKeys());
            const bool full = sessions.size() == 5;
            ASSERT_TRUE(linesAre({kClientConnected, full ? kServerSleeping : threadsFreed(0)}));
        }
        EXPECT_EQ(agentAnswer(agentPort, step.asker), step.answer);
        // A check is no session and no exchange: not a line of its own.
        EXPECT_EQ(server->nextLine(bounded(300ms)), std::nullopt);
    }

    // A session that ends gives its place back.
    EXPECT_EQ(sessions[0]->request(kExitCommand), kOkReply);
    ASSERT_TRUE(linesAre({terminated(0), threadsFreed(1)}));
    EXPECT_EQ(agentAnswer(agentPort, kBalancer), places(2));
    EXPECT_EQ(agentAnswer(agentPort, kOtherHost), places(4));
    EXPECT_EQ(server->nextLine(bounded(300ms)), std::nullopt);
}

// The asker's own connections count as its places only up to the five: an
// asker with more unfinished here (the old process of a balancer that was
// just reloaded, from the same address) is told no more than the server has,
// less what other addresses hold.
TEST_F(AgentPort, AnAskerWithManyUnfinishedConnectionsIsToldNoMoreThanTheFivePlaces) {
    std::vector<std::unique_ptr<Peer>> held;
    held.push_back(std::make_unique<Peer>(server->port(), bounded(20s), kOtherHost));
    ASSERT_TRUE(held.back()->exchangeKeys());
    ASSERT_TRUE(linesAre({kClientConnected, threadsFreed(0)}));
    // At the bound per source: each has the server's key, so the server
    // has taken it, and waits for the peer's.
    const int unfinished = 10;
    for (int i = 0; i < unfinished; ++i) {
        held.push_back(std::make_unique<Peer>(server->port(), bounded(20s), kBalancer));
        ASSERT_TRUE(held.back()->receiveServerKey());
    }
    EXPECT_EQ(agentAnswer(agentPort, kBalancer), places(4));
    EXPECT_EQ(agentAnswer(agentPort, kOtherHost), places(1));
}

// Checks that wait in the queue when the interrupt comes are answered
// "drain", never "ready" after one that was.
TEST_F(AgentPort, ChecksPendingWhenTheServerStopsAreToldToDrain) {
    const int checks = 50;
    ASSERT_TRUE(server->process().stop(bounded(15s)));
    std::vector<Descriptor> pending;
    for (int i = 0; i < checks; ++i) pending.push_back(rawConnectFrom(kBalancer, agentPort, bounded(10s)));
    server->process().signal(SIGINT);
    server->process().signal(SIGCONT);

    std::vector<std::string> answers;
    for (Descriptor& check : pending) answers.push_back(check ? readToEnd(check.get(), bounded(10s)) : "");
    const auto firstDrain = std::find(answers.begin(), answers.end(), "drain\n");
    std::string all;
    for (const auto& answer : answers) all += "[" + answer + "]";
    ASSERT_NE(firstDrain, answers.end()) << "no check was told to drain: " << all;
    EXPECT_EQ(std::count(answers.begin(), firstDrain, places(5)), firstDrain - answers.begin()) << all;
    EXPECT_EQ(std::count(firstDrain, answers.end(), "drain\n"), answers.end() - firstDrain) << all;

    const ServerProcess::Ending ending = server->interrupt(bounded(10s), 0);
    EXPECT_EQ(ServerProcess::checkShutdown(ending, 0, 0), "");
    EXPECT_FALSE(rawConnectFrom(kBalancer, agentPort, bounded(2s))) << "the agent port outlived the server";
}

// A full replay record refuses every new client of the fixed wire: the
// balancer is told to drain, so that it sends them to the servers that can
// take them.
TEST(AgentPortOfAFullRecord, AServerWhoseReplayRecordIsFullIsToldToDrain) {
    const int agentPort = freePort();
    ServerProcess server(ServerProcess::MoreConfig{"agent-port = " + std::to_string(agentPort) +
                                                   "\nreplay-record-limit = 1\n"});
    ASSERT_TRUE(server.ready()) << server.process().unread();
    {
        Peer first(server.port());
        ASSERT_TRUE(first.exchangeKeys());
        EXPECT_EQ(first.request("hello"), kEchoPrefix + std::string("hello"));
    }
    EXPECT_EQ(agentAnswer(agentPort, kBalancer).rfind("maxconn:", 0), 0u) << "not full before the next block";
    Peer second(server.port());
    second.exchangeKeys();
    EXPECT_TRUE(second.closedByServer(bounded(15s)));
    EXPECT_EQ(agentAnswer(agentPort, kBalancer), "drain\n");
}

}  // namespace
