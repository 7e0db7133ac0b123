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
#include <memory>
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
constexpr long kDefaultMinRate = 1024;
// Larger than what the kernel's buffers of a loopback connection hold, so
// that a reply nobody reads keeps its write waiting.
constexpr std::size_t kLargeEcho = 24 << 20;
// Two echoes of kLargeEcho do not fit beside each other, one does.
const std::string kRoomForOneLargeEcho = "message-memory-limit = " + std::to_string(64 << 20) + "\n";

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

// The kernel lets a loopback connection buffer tens of megabytes for a
// reader that does not read; kept small, a reply of kLargeEcho cannot all
// go into buffers, and the server's write has to wait for the reader.
void limitReceiveBuffer(Peer& peer) {
    const int bytes = 64 * 1024;
    ASSERT_EQ(::setsockopt(peer.socket().getSocket(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes), 0);
}

// Whether a reply is waiting on each session within wait, which is spent
// once for all of them.
std::vector<bool> answeredWithin(const std::vector<std::unique_ptr<Peer>>& sessions, Millis wait) {
    std::this_thread::sleep_for(wait);
    std::vector<bool> answered;
    for (const auto& session : sessions) answered.push_back(session->hasPendingBytes());
    return answered;
}

// Five sessions asked for from one address that may hold two: two run, the
// other three finished exchanges wait for that address's sessions to end
// (one of them starts when one does) and are let go at their deadline,
// while another address is served beside them.
void fiveSessionsFromOneAddress(ServerProcess& server) {
    const auto opened = Clock::now();
    auto sessions = attackerSessions(server.port(), 5);
    ASSERT_EQ(sessions.size(), 5u);
    expectHonestClientServed("five sessions asked for from one address that may hold two", server.port());
    for (auto& session : sessions) session->send("hello");
    const std::vector<bool> answered = answeredWithin(sessions, 1s);
    ASSERT_EQ(std::count(answered.begin(), answered.end(), true), 2) << "the sessions that ran at once";

    std::vector<std::unique_ptr<Peer>> running, waiting;
    for (std::size_t i = 0; i < sessions.size(); ++i)
        (answered[i] ? running : waiting).push_back(std::move(sessions[i]));
    for (auto& session : running) EXPECT_EQ(session->receive(), kEchoPrefix + std::string("hello"));
    // One of the two ends: a waiting exchange takes its place.
    EXPECT_EQ(running[0]->request(kExitCommand), kOkReply);
    const std::vector<bool> started = answeredWithin(waiting, bounded(2s));
    EXPECT_EQ(std::count(started.begin(), started.end(), true), 1)
        << "started once a session of theirs ended";
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        if (started[i]) continue;
        EXPECT_TRUE(waiting[i]->closedByServer(bounded(15s))) << "a waiting exchange outlived its deadline";
        EXPECT_GE(Clock::now() - opened, kExchangeDeadline - 1s) << "let go before its deadline";
    }
    std::vector<std::string> seen;
    EXPECT_TRUE(server.readUntil(lines::refusingConnections(lines::kTooManySessionsFromOneAddress), seen,
                                 bounded(10s)));
}

// A request whose length block came and whose body then drips a byte every
// half second: each byte is far inside the idle limit, but the message moves
// slower than the minimum rate, and its session ends.
void drippedRequest(ServerProcess& server) {
    auto sessions = attackerSessions(server.port(), 1);
    ASSERT_EQ(sessions.size(), 1u);
    Peer& dripper = *sessions[0];
    ASSERT_TRUE(dripper.sendRaw(dripper.lengthBlock("4096")));
    EXPECT_TRUE(dripper.droppedWhileFed('d', 40, 500ms)) << "the dripping session was never ended";
    std::vector<std::string> seen;
    EXPECT_TRUE(server.readUntil(lines::endedSlowRequest(0, kDefaultMinRate), seen, bounded(10s)));
    EXPECT_TRUE(server.readUntil(lines::terminated(0), seen, bounded(10s)));
    expectHonestClientServed("a request dripped a byte at a time", server.port());
}

// A client that sends a large echo request and never reads its reply holds
// a slot and most of the message budget; a second one, whose message waits
// for room behind it, leaves. Both workers end, the waiting one at once, and
// a client with as large a message is served.
void replyNeverRead(ServerProcess& server) {
    const std::string large(kLargeEcho, 'r');
    auto sessions = attackerSessions(server.port(), 2);
    ASSERT_EQ(sessions.size(), 2u);
    limitReceiveBuffer(*sessions[0]);
    sessions[0]->send(large);
    std::this_thread::sleep_for(500ms);  // its reply under way
    ASSERT_TRUE(sessions[1]->sendRaw(sessions[1]->lengthBlock(std::to_string(kLargeEcho))));
    sessions[1]->close();
    // The server numbers the two sessions in the order it finished their
    // exchanges: the reader's number is that of its request's line.
    std::vector<std::string> seen;
    EXPECT_TRUE(server.readUntil(lines::kLeftWaitingForRoom, seen, bounded(10s)))
        << "the worker waiting for room outlived its client";
    const auto request = std::find_if(seen.begin(), seen.end(), lines::isReceived);
    ASSERT_NE(request, seen.end());
    const int reader = std::stoi(request->substr(std::string("TCP: Worker ").size()));
    EXPECT_TRUE(server.readUntil(lines::terminated(1 - reader), seen, bounded(10s)));
    EXPECT_EQ(std::find(seen.begin(), seen.end(), lines::terminated(reader)), seen.end())
        << "the waiting worker ended only once the reader had: " << testing::PrintToString(seen);
    EXPECT_TRUE(server.readUntil(lines::endedSlowReply(reader, kDefaultMinRate), seen, bounded(20s)))
        << "the reader that never reads was never ended";
    EXPECT_TRUE(sessions[0]->closedByServer(bounded(10s)));

    Peer honest(server.port());
    ASSERT_TRUE(honest.exchangeKeys());
    EXPECT_EQ(honest.request(large) == kEchoPrefix + large, true) << "the large echo of the next client";
    EXPECT_EQ(honest.request(kExitCommand), kOkReply);
}

// Writes bytes in pieces, one every interval.
void writePaced(int fd, const std::string& bytes, std::size_t piece, Millis interval) {
    for (std::size_t offset = 0; offset < bytes.size(); offset += piece) {
        ASSERT_TRUE(sendAll(fd, bytes.substr(offset, piece)));
        std::this_thread::sleep_for(interval);
    }
}

// Reads n bytes in pieces, one every interval; how many came.
std::size_t readPaced(int fd, std::size_t n, std::size_t piece, Millis interval) {
    std::size_t got = 0;
    while (got < n) {
        const std::string bytes = readBytes(fd, std::min(piece, n - got), bounded(10s));
        if (bytes.empty()) break;
        got += bytes.size();
        std::this_thread::sleep_for(interval);
    }
    return got;
}

// A client on a slow link: its request and its reply each take longer than
// the idle limit and several windows of the rate, but every window moves
// far more than the minimum rate; the session goes on.
void slowButSteadyVisit(ServerProcess& server) {
    Peer client(server.port());
    ASSERT_TRUE(client.exchangeKeys());
    limitReceiveBuffer(client);
    const int fd = client.socket().getSocket();
    const std::string request(16 << 20, 's');
    writePaced(fd, client.frame(request), 128 * 1024, 20ms);
    // The frame of the reply: its length block and its padded body.
    const std::size_t reply = 16 + ((kEchoPrefix + request).size() / 16 + 1) * 16;
    // Read slowly while the server's write waits for it, then the part that
    // fits in the buffers at once: its session's idle limit counts from the
    // end of the server's write.
    const std::size_t inBuffers = 5 << 20;
    EXPECT_EQ(readPaced(fd, reply - inBuffers, 64 * 1024, 20ms), reply - inBuffers);
    EXPECT_EQ(readPaced(fd, inBuffers, 1 << 20, 0ms), inBuffers);
    EXPECT_EQ(client.request(kExitCommand), kOkReply) << "the session did not go on";
}

void slowButSteadyClient(ServerProcess& server) {
    try {
        slowButSteadyVisit(server);
    } catch (const SocketException& error) {
        std::vector<std::string> seen;
        server.readUntil("", seen, 1s);
        ADD_FAILURE() << error.getMessage() << " " << lastFailureReason() << "; the server said "
                      << testing::PrintToString(seen);
    }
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
        {"five sessions from one address that may hold two leave room for another",
         "per-source-sessions = 2\n", fiveSessionsFromOneAddress},
        {"a request dripped a byte at a time ended at the minimum rate",
         "session-idle-limit = " + std::to_string(kIdleLimitSeconds) + "\n", drippedRequest},
        {"a reply never read ends its session and gives back its slot and its memory",
         "session-idle-limit = 3\n" + kRoomForOneLargeEcho, replyNeverRead},
        {"a slow but steady client above the minimum rate is served",
         "session-idle-limit = 2\nmessage-min-rate = 200000\n", slowButSteadyClient},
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
