// SPDX-License-Identifier: MIT
// SIGINT at awkward moments: in the middle of key exchanges, with every
// worker taken and clients queued, with a large payload half received. The
// server must always print its shutdown lines with the right counts, exit
// with status 0 without waiting for the open sessions, and leave no peer
// hanging. A key exchange under way is cut off, so the server is gone within
// a second. Further: SIGTERM's graceful stop, a server whose output nobody
// reads, and both programs started with their standard streams closed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "CommandWords.h"
#include "LogLines.h"
#include "PeerStages.h"
#include "Report.h"
#include "ServerProcess.h"

namespace {

using namespace reliability;
using Peers = std::vector<std::unique_ptr<Peer>>;

const std::string& kConnected = loglines::kClientConnected;
constexpr int kAsConnected = -1;  // as many sessions as the console reports
using Clock = std::chrono::steady_clock;

void fiveSessionsTwoQueued(ServerProcess& server, Peers& peers) {
    for (int i = 0; i < 5; ++i) peers.push_back(inSession(server.port()));
    std::vector<std::string> seen;
    EXPECT_TRUE(server.readUntil(loglines::kServerSleeping, seen, bounded(30s)));
    for (int i = 0; i < 2; ++i) peers.push_back(std::make_unique<Peer>(server.port()));
}

struct Moment {
    std::string name;
    // Brings the server to the moment of the signal.
    std::function<void(ServerProcess&, Peers&)> reach;
    // What the peers do once the signal is out.
    std::function<void(Peers&)> afterSignal;
    int running;  // sessions the shutdown lines must count as running
    int signals;
    Millis exitWithin;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Moment& moment, std::ostream* out) { *out << moment.name; }

void nothing(Peers&) {}

const std::vector<Moment>& moments() {
    static const std::vector<Moment> table = {
        {"WaitingForClients", [](ServerProcess&, Peers&) {}, nothing, 0, 1, 10s},
        {"AwaitingAPublicKeyThatNeverComes",
         [](ServerProcess& s, Peers& peers) { peers.push_back(pastServerKey(s.port())); }, nothing, 0, 1, 1s},
        {"InTheMiddleOfADrippedPublicKey",
         [](ServerProcess& s, Peers& peers) {
             peers.push_back(pastServerKey(s.port()));
             EXPECT_TRUE(peers.back()->sendRaw(std::string("313", 4) + "1234567"));
         },
         nothing, 0, 1, 1s},
        {"AwaitingAPublicKeyThatComesAfterTheSignal",
         [](ServerProcess& s, Peers& peers) { peers.push_back(pastServerKey(s.port())); },
         [](Peers& peers) {
             // Whether the server still finishes this exchange is its choice.
             if (peers[0]->sendOwnKey() && peers[0]->receiveServerBlock()) {
                 try {
                     peers[0]->sendOwnBlock();
                 } catch (const SocketException&) {
                 }
             }
         },
         kAsConnected, 1, 1s},
        {"AwaitingASessionKeyThatNeverComes",
         [](ServerProcess& s, Peers& peers) { peers.push_back(pastServerBlock(s.port())); }, nothing, 0, 1,
         1s},
        {"FiveSessionsOpenAndTwoClientsQueued", fiveSessionsTwoQueued, nothing, 5, 1, 10s},
        {"TwiceWithFiveSessionsOpen", fiveSessionsTwoQueued, nothing, 5, 2, 10s},
        {"ReceivingALargeTestPayload",
         [](ServerProcess& s, Peers& peers) {
             peers.push_back(inSession(s.port()));
             // The client's side of the exchange ends before the server has
             // unwrapped its block: the session runs once its line is out.
             std::vector<std::string> seen;
             EXPECT_TRUE(s.readUntil(kConnected, seen, bounded(10s)));
             Peer& peer = *peers.back();
             const std::string bodyLength = std::to_string(100 * 1000 * 1000 + 16);
             // The test request, the payload's length block and its first megabyte.
             const std::string firstMegabyte(1000 * 1000, 'p');
             EXPECT_TRUE(
                 peer.sendRaw(peer.frame(kTestCommand) + peer.lengthBlock(bodyLength) + firstMegabyte));
         },
         nothing, 1, 1, 10s},
    };
    return table;
}

class Interrupt : public ::testing::TestWithParam<Moment> {};

TEST_P(Interrupt, PrintsTheShutdownLinesAndExitsWithStatusZero) {
    const Moment& moment = GetParam();
    ServerProcess server;
    ASSERT_TRUE(server.ready());
    Peers peers;
    moment.reach(server, peers);

    server.process().signal(SIGINT);
    for (int i = 1; i < moment.signals; ++i) server.process().signal(SIGINT);
    moment.afterSignal(peers);
    const auto ending = server.interrupt(bounded(moment.exitWithin), 0);

    const int connected = static_cast<int>(std::count(ending.lines.begin(), ending.lines.end(), kConnected));
    const int running = moment.running == kAsConnected ? connected : moment.running;
    EXPECT_EQ(ServerProcess::checkShutdown(ending, running, 0), "");
    EXPECT_EQ(server.errors(), "");
    for (auto& peer : peers) EXPECT_TRUE(peer->closedByServer(bounded(5s))) << "a peer was left hanging";
}

INSTANTIATE_TEST_SUITE_P(At, Interrupt, ::testing::ValuesIn(moments()),
                         [](const ::testing::TestParamInfo<Moment>& info) { return info.param.name; });

// ---- Output that nobody reads ----

const std::string kPadding(1000, 'x');

std::string floodRequest(int i) { return "line " + std::to_string(i) + " " + kPadding; }

// Echo requests of about a kilobyte each, as fast as the server answers.
void flood(Peer& peer, int first, int count) {
    for (int i = first; i < first + count; ++i)
        ASSERT_EQ(peer.request(floodRequest(i)), kEchoPrefix + floodRequest(i));
}

// What came out once the output was read again: each flood line whole and in
// order, and every line that did not come counted by a line where it fell.
struct Recovered {
    int floodLines = 0;
    long dropped = 0;
    std::vector<std::string> others;
};

Recovered readBack(ServerProcess& server, int floodCount) {
    Recovered got;
    int next = 0;
    long droppedSinceLast = 0;
    while (auto line = server.nextLine(bounded(2s))) {
        const long count = loglines::droppedCount(*line);
        const long index = loglines::numberBetween(*line, loglines::received(0, "line "), " " + kPadding);
        if (count >= 0) {
            got.dropped += count;
            droppedSinceLast += count;
        } else if (index >= 0) {
            EXPECT_GE(index, next) << "flood lines out of order";
            EXPECT_LE(index - next, droppedSinceLast) << "lines missing where no count says so";
            next = static_cast<int>(index) + 1;
            droppedSinceLast = 0;
            ++got.floodLines;
        } else {
            got.others.push_back(*line);
        }
    }
    EXPECT_LE(floodCount - next, droppedSinceLast) << "the last lines went without a count";
    return got;
}

TEST(BlockedOutput, SessionsGoOnAndDroppedLinesAreCountedAndSigintEndsTheServerAtOnce) {
    ServerProcess server;
    ASSERT_TRUE(server.ready());
    auto flooding = inSession(server.port());
    std::vector<std::string> seen;
    ASSERT_TRUE(server.readUntil(kConnected, seen, bounded(30s)));
    ASSERT_TRUE(loglines::isThreadsFreed(server.nextLine(bounded(30s)).value_or("")));

    // From here nobody reads: the pipe fills, then the server's own queue.
    const int floodCount = 3000;
    flood(*flooding, 0, floodCount);
    {
        Peer other(server.port());
        EXPECT_TRUE(other.exchangeKeys()) << "a new client was refused while the output was blocked";
        EXPECT_EQ(other.request("hello"), kEchoPrefix + std::string("hello"));
        EXPECT_EQ(other.request(kExitCommand), kOkReply);
    }

    // Read again: the flood lines and the other session's four lines are
    // each there, or counted.
    const Recovered got = readBack(server, floodCount);
    EXPECT_GT(got.dropped, 0) << "the queue held more than three megabytes";
    EXPECT_EQ(got.floodLines + static_cast<long>(got.others.size()) + got.dropped, floodCount + 4)
        << "lines lost without a count";
    const std::vector<std::string> otherSession = {kConnected, loglines::received(1, "hello"),
                                                   loglines::terminated(1)};
    for (const auto& line : got.others)
        EXPECT_TRUE(loglines::isThreadsFreed(line) ||
                    std::find(otherSession.begin(), otherSession.end(), line) != otherSession.end())
            << "unexpected line " << line;

    // Blocked again, and the interrupt comes.
    flood(*flooding, floodCount, 200);
    const auto signalled = Clock::now();
    server.process().signal(SIGINT);
    const auto status = server.process().wait(bounded(1s));
    const auto ms = std::chrono::duration_cast<Millis>(Clock::now() - signalled).count();
    EXPECT_EQ(status, std::optional<int>(0)) << "the server did not end within a second";
    EXPECT_EQ(server.errors(), "");
    printLine("[figures] output blocked: " + std::to_string(floodCount) + " echo lines of 1 KB, " +
              std::to_string(got.floodLines) + " written, " + std::to_string(got.dropped) +
              " counted as dropped; SIGINT with the output still blocked ended the server in " +
              std::to_string(ms) + " ms");
}

// ---- Standard streams closed at the start ----

// Starts binary in dir with the given standard descriptors closed, standard
// input from stdinFrom if given, default signal handling and an empty mask.
// Returns the pid.
pid_t spawnWithClosed(const std::string& binary, const std::string& dir, const std::vector<int>& closed,
                      int stdinFrom = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinFrom >= 0) posix_spawn_file_actions_adddup2(&actions, stdinFrom, STDIN_FILENO);
    for (int fd : closed) posix_spawn_file_actions_addclose(&actions, fd);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    const pid_t pid = spawnChild(binary, {}, actions);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

std::string descriptorTarget(pid_t pid, int fd) {
    std::error_code ignored;
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    return std::filesystem::read_symlink(link, ignored).string();
}

// The exit status, or nothing if it did not end in time (it is then killed).
std::optional<int> waitFor(pid_t pid, Millis limit) {
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(10ms);
    }
    return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
}

// Both key files hold a usable pair, and no console text got into them.
void expectCleanKeyPair(const WorkDir& dir, const std::string& publicFile, const std::string& privateFile) {
    CryptoPP::RSAFunction publicKey;
    CryptoPP::InvertibleRSAFunction privateKey;
    try {
        TCPSocket::loadKey(dir.file(publicFile), &publicKey);
        TCPSocket::loadKey(dir.file(privateFile), &privateKey);
        EXPECT_EQ(publicKey.GetModulus(), privateKey.GetModulus());
    } catch (const SocketException& error) {
        ADD_FAILURE() << error.getMessage();
    }
    for (const auto& file : {publicFile, privateFile})
        EXPECT_EQ(readFile(dir.file(file)).find("TCP:"), std::string::npos) << file << " holds a log line";
}

TEST(ClosedStandardStreams, ServerOpensThemOnDevNullAndItsKeyFilesStayClean) {
    WorkDir dir;
    const int port = freePort();
    dir.writeConfig(port);
    const pid_t pid = spawnWithClosed(SERVER_BINARY, dir.path(), {0, 1, 2});
    ASSERT_GT(pid, 0);
    std::unique_ptr<Peer> client;
    for (const auto until = Clock::now() + bounded(60s); !client && Clock::now() < until;) {
        try {
            client = std::make_unique<Peer>(port);
        } catch (const SocketException&) {
            std::this_thread::sleep_for(50ms);  // still making its key pair
        }
    }
    ASSERT_TRUE(client) << "the server never listened";
    EXPECT_TRUE(client->exchangeKeys());
    EXPECT_EQ(client->request("hello"), kEchoPrefix + std::string("hello"));
    for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(descriptorTarget(pid, fd), "/dev/null") << "descriptor " << fd;

    ::kill(pid, SIGINT);
    EXPECT_EQ(waitFor(pid, bounded(10s)), std::optional<int>(0));
    expectCleanKeyPair(dir, "bin/public.key", "bin/private.key");
}

TEST(ClosedStandardStreams, ClientOpensThemOnDevNullAndItsKeyFilesStayClean) {
#ifndef CLIENT_BINARY
    GTEST_SKIP() << "no client in this build";
#else
    WorkDir dir;
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    const pid_t pid = spawnWithClosed(CLIENT_BINARY, dir.path(), {1, 2}, input[0]);
    ::close(input[0]);
    ASSERT_GT(pid, 0);
    // It waits for the host name once its key pair is in place.
    const auto until = Clock::now() + bounded(60s);
    while (!std::filesystem::exists(dir.file("bin/private_client.key")) && Clock::now() < until)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(200ms);
    for (int fd = 1; fd <= 2; ++fd) EXPECT_EQ(descriptorTarget(pid, fd), "/dev/null") << "descriptor " << fd;

    ::close(input[1]);  // no host name: it gives up
    EXPECT_EQ(waitFor(pid, bounded(10s)), std::optional<int>(255));
    expectCleanKeyPair(dir, "bin/public_client.key", "bin/private_client.key");
#endif
}

}  // namespace

// ---- SIGTERM: the graceful stop ----

namespace {

const std::string kGracefulStop = "TCP: Stopping on SIGTERM: ";

ServerProcess::MoreConfig withGrace(int seconds, int agentPort = 0) {
    std::string entries = "stop-grace = " + std::to_string(seconds) + "\n";
    if (agentPort != 0) entries += "agent-port = " + std::to_string(agentPort) + "\n";
    return ServerProcess::MoreConfig{entries};
}

// The client's side of the exchange ends before the server has unwrapped
// its block: the session runs once its line is out.
std::unique_ptr<Peer> runningSession(ServerProcess& server) {
    std::unique_ptr<Peer> peer = inSession(server.port());
    std::vector<std::string> seen;
    EXPECT_TRUE(server.readUntil(kConnected, seen, bounded(10s)));
    return peer;
}

bool saysItStopsGracefully(ServerProcess& server) {
    std::vector<std::string> seen;
    return server.readUntilStarting(kGracefulStop, seen, bounded(10s));
}

// The listener is gone once a connect is refused; a connect that the
// listener still takes is closed again at once.
bool listenerCloses(int port, Millis limit) {
    const auto deadline = Clock::now() + limit;
    while (rawConnect(port, bounded(2s))) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

}  // namespace

// At once a line and "drain" to the agent check; new clients are still
// served for a moment, then the listener closes while the agent goes on
// saying "drain"; a session in the middle of a request finishes it and
// ends; then the shutdown lines and status 0.
TEST(GracefulStop, DrainsServesTheRunningSessionToItsEndAndExitsWithStatusZero) {
    const int agentPort = freePort();
    ServerProcess server(withGrace(60, agentPort));
    ASSERT_TRUE(server.ready());
    const std::unique_ptr<Peer> running = runningSession(server);
    const std::string text = "a request across the stop";
    const std::string frame = running->frame(text);
    ASSERT_TRUE(running->sendRaw(frame.substr(0, frame.size() / 2)));

    server.process().signal(SIGTERM);
    ASSERT_TRUE(saysItStopsGracefully(server));
    EXPECT_EQ(agentAnswer(agentPort), "drain\n");
    const std::unique_ptr<Peer> late = inSession(server.port());
    EXPECT_EQ(late->request(kExitCommand), kOkReply);
    EXPECT_TRUE(listenerCloses(server.port(), bounded(20s)));
    EXPECT_EQ(agentAnswer(agentPort), "drain\n");

    ASSERT_TRUE(running->sendRaw(frame.substr(frame.size() / 2)));
    EXPECT_EQ(running->receive(), kEchoPrefix + text);
    EXPECT_EQ(running->request(kExitCommand), kOkReply);
    const auto ending = server.endAfter(0, bounded(20s));
    EXPECT_EQ(ServerProcess::checkShutdown(ending, 0, ServerProcess::kAnyCount), "");
    EXPECT_EQ(server.errors(), "");
}

// A session that goes on past the grace is cut off when it runs out; a
// second SIGTERM, or SIGINT, cuts the grace short and stops at once.
TEST(GracefulStop, EndsWhenTheGraceRunsOutOrASecondSignalComes) {
    struct Case {
        const char* name;
        int graceSeconds;
        int secondSignal;  // 0: none
    };
    const std::vector<Case> cases = {
        {"the grace runs out", 1, 0},
        {"a second SIGTERM", 3600, SIGTERM},
        {"SIGINT", 3600, SIGINT},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        ServerProcess server(withGrace(each.graceSeconds));
        ASSERT_TRUE(server.ready());
        const std::unique_ptr<Peer> idle = runningSession(server);
        server.process().signal(SIGTERM);
        ASSERT_TRUE(saysItStopsGracefully(server));
        const auto ending = server.endAfter(each.secondSignal, bounded(15s));
        EXPECT_EQ(ServerProcess::checkShutdown(ending, 1, 0), "");
        EXPECT_TRUE(idle->closedByServer(bounded(5s)));
        EXPECT_EQ(server.errors(), "");
    }
}
