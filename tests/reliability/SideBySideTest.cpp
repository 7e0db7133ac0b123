// SPDX-License-Identifier: MIT
// Key exchanges side by side: peers from 127.0.0.2 that say nothing, drip
// their key, flood one address, hold every session or fall silent in them,
// and an honest client from 127.0.0.1 that must complete its exchange and
// one echo within its own 10 s bound in every row. The figures of how long
// it took come from bench/SideBySideBench.cpp; here only the bound counts.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Attackers.h"
#include "CommandWords.h"
#include "LogLines.h"
#include "Report.h"
#include "ServerProcess.h"

namespace {

using namespace testsupport;
using reliability::printLine;
using Clock = std::chrono::steady_clock;
namespace lines = testsupport::loglines;

const auto kExchangeDeadline = std::chrono::duration_cast<Millis>(TCPSocket::kKeyExchangeTimeLimit);
constexpr int kPerSourceDefault = 10;
// Connections past it that wait unserved in their address's line.
constexpr int kHeldPerSource = 256;
constexpr int kIdleLimitSeconds = 2;

struct Row {
    std::string name;
    // socket.conf entries after the address and the port.
    std::string moreConfig;
    // Brings the attack on, lets the honest client visit and checks what the
    // attack left behind.
    std::function<void(ServerProcess&)> run;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

void expectHonestClientServed(const std::string& row, int port) {
    std::string failure;
    const std::optional<Micros> took = honestVisit(port, &failure);
    EXPECT_TRUE(took) << "the honest client was not served within its bound: " << failure;
    if (!took) return;
    char figure[32];
    std::snprintf(figure, sizeof figure, "%.1f ms", static_cast<double>(took->count()) / 1000);
    printLine("[figures] " + row + ": honest client served in " + figure);
}

// True when the server has closed fd within wait; what it sent before is
// read and dropped.
bool closedByServer(const Descriptor& fd, Millis wait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
        char buffer[1024];
        const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return true;
        if (got > 0) continue;
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        if (left.count() <= 0 || !waitReadable(fd.get(), left)) return false;
    }
}

// Every connection has the server's public key, so the server has
// accepted it; the refused ones are closed instead. One bound for all.
void awaitAccepted(const std::vector<Descriptor>& connections) {
    const auto deadline = Clock::now() + bounded(10s);
    int waiting = 0;
    for (const Descriptor& fd : connections) {
        const auto left = std::max(Millis(0), std::chrono::duration_cast<Millis>(deadline - Clock::now()));
        waiting += waitReadable(fd.get(), left) ? 0 : 1;
    }
    EXPECT_EQ(waiting, 0) << "connections the server did not take up";
}

int countOpen(const std::vector<Descriptor>& connections) {
    int open = 0;
    for (const Descriptor& fd : connections) open += closedByServer(fd, 0ms) ? 0 : 1;
    return open;
}

// What the server has done with each of a set of connections so far.
struct States {
    int keyed = 0;   // sent the server's public key
    int closed = 0;  // closed without a byte
    int silent = 0;  // neither: held, or not taken up yet
    bool operator==(const States& other) const {
        return keyed == other.keyed && closed == other.closed && silent == other.silent;
    }
};
std::ostream& operator<<(std::ostream& out, const States& states) {
    return out << states.keyed << " with the key, " << states.closed << " closed, " << states.silent
               << " silent";
}

States statesOf(const std::vector<Descriptor>& connections) {
    States states;
    for (const Descriptor& fd : connections) {
        char byte;
        const ssize_t got = ::recv(fd.get(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        if (got > 0)
            ++states.keyed;
        else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            ++states.silent;
        else
            ++states.closed;
    }
    return states;
}

// Waits, within one bound for all, until the connections are as wanted.
States awaitStates(const std::vector<Descriptor>& connections, const States& wanted) {
    const auto deadline = Clock::now() + bounded(5s);
    States now = statesOf(connections);
    while (!(now == wanted) && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        now = statesOf(connections);
    }
    return now;
}

// count idle connections: up to the per-source bound they hold unfinished
// exchanges and have the server's key; the next ones wait in their
// address's line without a byte; the rest are refused at once in one burst
// of two lines.
Row idle(int count) {
    return {
        std::to_string(count) + " idle connections", "", [count](ServerProcess& server) {
            const std::vector<Descriptor> idle = idleConnections(server.port(), count);
            ASSERT_EQ(static_cast<int>(idle.size()), count);
            States wanted;
            wanted.keyed = std::min(count, kPerSourceDefault);
            wanted.silent = std::min(count - wanted.keyed, kHeldPerSource);
            wanted.closed = count - wanted.keyed - wanted.silent;
            EXPECT_EQ(awaitStates(idle, wanted), wanted) << "the per-source bound and the held line";
            expectHonestClientServed(std::to_string(count) + " idle connections", server.port());
            EXPECT_EQ(statesOf(idle), wanted) << "once the honest client was served";
            if (wanted.closed == 0) return;
            std::vector<std::string> seen;
            EXPECT_TRUE(server.readUntil(lines::refusingConnections(lines::kTooManyFromOneAddress), seen,
                                         bounded(10s)));
            EXPECT_TRUE(server.readUntil(
                lines::refusedConnections(wanted.closed, lines::kTooManyFromOneAddress), seen, bounded(10s)))
                << "no line with the count of the burst";
        }};
}

void drippingPeers(ServerProcess& server) {
    Drippers drippers(server.port(), 8, 200ms);
    std::this_thread::sleep_for(500ms);  // every dripper under way
    expectHonestClientServed("8 peers dripping their public key", server.port());
    const Drippers::Ending ending = drippers.join();
    EXPECT_EQ(ending.dropped, 8) << "a dripping peer was never dropped";
    for (const Millis after : ending.droppedAfter) {
        EXPECT_GE(after, kExchangeDeadline - 1s) << "dropped before its deadline";
        EXPECT_LE(after, kExchangeDeadline + bounded(2s)) << "dropped after its deadline";
    }
}

void interruptWithExchangesPending(ServerProcess& server) {
    const std::vector<Descriptor> pending = idleConnections(server.port(), 50);
    awaitAccepted(pending);
    EXPECT_EQ(countOpen(pending), 50);
    expectHonestClientServed("SIGINT with 50 exchanges pending", server.port());
    // The honest session's end awaited, so the shutdown finds none running.
    std::vector<std::string> seen;
    EXPECT_TRUE(server.readUntil(lines::terminated(0), seen, bounded(10s)));
    const ServerProcess::Ending ending = server.interrupt(bounded(1s));
    EXPECT_EQ(ServerProcess::checkShutdown(ending, 0, ServerProcess::kAnyCount), "");
    for (const Descriptor& fd : pending) EXPECT_TRUE(closedByServer(fd, bounded(2s))) << "left hanging";
}

void fiveSessionsAndASixth(ServerProcess& server) {
    auto sessions = attackerSessions(server.port(), 5);
    ASSERT_EQ(sessions.size(), 5u);
    std::vector<std::string> seen;
    ASSERT_TRUE(server.readUntil(lines::kServerSleeping, seen, bounded(10s)));
    auto sixth = std::async(std::launch::async, [&] {
        std::string failure;
        const auto took = honestVisit(server.port(), &failure);
        return took ? std::string() : failure;
    });
    EXPECT_EQ(sixth.wait_for(500ms), std::future_status::timeout) << "a sixth session ran beside five";
    EXPECT_EQ(sessions[2]->request(kExitCommand), kOkReply);
    EXPECT_EQ(sixth.get(), "") << "the sixth client was not served once a session ended";
    EXPECT_TRUE(server.readUntil(lines::received(5, "hello"), seen, bounded(10s)));
}

void fiveSilentSessions(ServerProcess& server) {
    const auto opened = Clock::now();
    auto sessions = attackerSessions(server.port(), 5);
    ASSERT_EQ(sessions.size(), 5u);
    // The clients' sides end before the server has unwrapped their blocks:
    // all five run once it says it sleeps.
    std::vector<std::string> seen;
    ASSERT_TRUE(server.readUntil(lines::kServerSleeping, seen, bounded(10s)));
    expectHonestClientServed("five silent sessions", server.port());
    EXPECT_GE(Clock::now() - opened, std::chrono::seconds(kIdleLimitSeconds) - 1s)
        << "ended before the bound";
    // The five end together, so their lines interleave: each session's
    // line comes before its terminated line.
    int ended = 0;
    while (ended < 5) {
        const std::optional<std::string> line = server.nextLine(bounded(10s));
        if (!line) break;
        seen.push_back(*line);
        for (int id = 0; id < 5; ++id) ended += *line == lines::terminated(id) ? 1 : 0;
    }
    for (int id = 0; id < 5; ++id) {
        const auto silent = std::find(seen.begin(), seen.end(), lines::endedSilent(id, kIdleLimitSeconds));
        EXPECT_NE(silent, seen.end()) << "no line says why session " << id << " ended";
        EXPECT_NE(std::find(silent, seen.end(), lines::terminated(id)), seen.end());
    }
    for (auto& session : sessions) EXPECT_TRUE(session->closedByServer(bounded(5s)));
}

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        idle(1),
        idle(10),
        idle(100),
        {"8 peers dripping their public key a byte at a time", "", drippingPeers},
        idle(1500),
        {"SIGINT with 50 exchanges pending ends the server", "per-source-startups = 50\n",
         interruptWithExchangesPending},
        {"five sessions open and a sixth served when one ends", "", fiveSessionsAndASixth},
        {"five silent sessions ended at the idle bound",
         "session-idle-limit = " + std::to_string(kIdleLimitSeconds) + "\n", fiveSilentSessions},
    };
    return table;
}

class SideBySide : public ::testing::TestWithParam<Row> {};

TEST_P(SideBySide, TheHonestClientIsServedWithinItsBound) {
    const Row& row = GetParam();
    ServerProcess server(ServerProcess::MoreConfig{row.moreConfig});
    ASSERT_TRUE(server.ready());
    row.run(server);
    EXPECT_EQ(server.errors(), "");
}

std::string testName(const ::testing::TestParamInfo<Row>& info) {
    std::string name;
    for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Attack, SideBySide, ::testing::ValuesIn(rows()), testName);

}  // namespace

namespace {

// Past max-startups' full mark every new connection is closed at once,
// whatever its source, and the refusals make one burst of two lines.
TEST(MaxStartups, PastTheFullMarkEveryNewConnectionIsClosedAtOnceInOneBurst) {
    ServerProcess server(ServerProcess::MoreConfig{"max-startups = 5\n"});
    ASSERT_TRUE(server.ready());
    const std::vector<Descriptor> idle = idleConnections(server.port(), 8);
    awaitAccepted(idle);
    EXPECT_EQ(countOpen(idle), 5);
    std::vector<std::string> seen;
    EXPECT_TRUE(server.readUntil(lines::refusingConnections(lines::kTooManyExchanges), seen, bounded(10s)));
    EXPECT_TRUE(server.readUntil(lines::refusedConnections(3, lines::kTooManyExchanges), seen, bounded(10s)));
    EXPECT_EQ(server.errors(), "");
}

// An exchange under way when the fifth session starts is finished and waits
// for the next free slot: it is neither dropped nor started as a sixth.
TEST(SessionSlots, AnExchangeUnderWayWhenTheFifthSessionStartsWaitsForTheNextFreeSlot) {
    ServerProcess server;
    ASSERT_TRUE(server.ready());
    auto sessions = attackerSessions(server.port(), 4);
    ASSERT_EQ(sessions.size(), 4u);
    Peer underWay(server.port());
    ASSERT_TRUE(underWay.receiveServerKey() && underWay.sendOwnKey() && underWay.receiveServerBlock());
    auto fifth = attackerSessions(server.port(), 1);
    ASSERT_EQ(fifth.size(), 1u);
    std::vector<std::string> seen;
    ASSERT_TRUE(server.readUntil(lines::kServerSleeping, seen, bounded(10s)));

    underWay.sendOwnBlock();
    // Its exchange ends on the server's side, and no session starts for it.
    seen.clear();
    EXPECT_FALSE(server.readUntil(lines::kClientConnected, seen, 500ms)) << "a sixth session started";

    EXPECT_EQ(sessions[0]->request(kExitCommand), kOkReply);
    EXPECT_EQ(underWay.request("waited"), kEchoPrefix + std::string("waited"));
    seen.clear();
    ASSERT_TRUE(server.readUntil(lines::kClientConnected, seen, bounded(10s)));
    // Sessions may start in another order than their peers finished, so the
    // freed worker's id is not known here.
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const std::string& line) {
        return line.find(": connection terminated") != std::string::npos;
    })) << "its session started before a slot was free";
}

// A stop does not wait out the quiet second: the burst's count is logged as
// the server ends.
TEST(MaxStartups, ABurstStillOpenAtAStopIsEndedWithItsCount) {
    ServerProcess server(ServerProcess::MoreConfig{"max-startups = 5\n"});
    ASSERT_TRUE(server.ready());
    const std::vector<Descriptor> idle = idleConnections(server.port(), 8);
    awaitAccepted(idle);
    std::vector<std::string> seen;
    ASSERT_TRUE(server.readUntil(lines::refusingConnections(lines::kTooManyExchanges), seen, bounded(10s)));
    const ServerProcess::Ending ending = server.interrupt(bounded(10s));
    EXPECT_EQ(ending.status, std::optional<int>(0));
    const std::string counted = lines::refusedConnections(3, lines::kTooManyExchanges);
    EXPECT_NE(std::find(ending.lines.begin(), ending.lines.end(), counted), ending.lines.end())
        << "no \"" << counted << "\" among the last lines";
}

}  // namespace
