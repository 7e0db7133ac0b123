// SPDX-License-Identifier: MIT
// A bounded soak: thousands of sessions through one server, many at once, so
// that at most five are served and the rest queue, with seeded random
// disconnects at every stage and some throughput payloads. Every reply must
// be right, the console must account for every session, and afterwards the
// server's descriptors, threads and memory must be back to idle.
//
// RELIABILITY_SEED repeats a run; RELIABILITY_SOAK_SESSIONS sets its length.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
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
using Clock = std::chrono::steady_clock;

const long kMemoryAllowanceKiB = 64 * 1024;
// Five in session and the rest in the listen queue. The queue holds six, and
// a client that leaves abruptly comes back before its worker has finished:
// with more clients it could overflow, and the kernel would then keep some
// of them waiting for many seconds, resending its half of the handshake.
const int kClientsAtOnce = 7;

long fromEnvironment(const char* name, long fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtol(text, nullptr, 10) : fallback;
}

// The first few notes that several threads make, for the failure report.
class Notes {
public:
    void add(const std::string& note) {
        std::lock_guard<std::mutex> lock(mutex);
        if (notes.size() < 20) notes.push_back(note);
    }
    // Read only once the threads have ended.
    const std::vector<std::string>& all() const { return notes; }

private:
    std::mutex mutex;
    std::vector<std::string> notes;  // guarded by mutex
};

// What the clients did, to be matched against what the console says.
struct Tally {
    std::atomic<long> leftBeforeExchange{0};
    std::atomic<long> leftDuringExchange{0};
    std::atomic<long> sessions{0};  // exchanges the server completed
    std::atomic<long> endedWithExit{0};
    std::atomic<long> leftBetweenRequests{0};
    std::atomic<long> leftInsideAFrame{0};
    std::atomic<long> echoes{0};
    std::atomic<long> tests{0};
    std::atomic<long> testBytes{0};
    Notes problems;

    void problem(const std::string& what) { problems.add(what); }
};

// What the server's console said, read on a thread of its own so that the
// server never blocks on a full pipe.
bool isClientLeftBurst(const std::string& line) {
    return loglines::isBurstLine(line) && line.size() > loglines::kClientLeft.size() &&
           line.compare(line.size() - loglines::kClientLeft.size(), std::string::npos,
                        loglines::kClientLeft) == 0;
}

struct ConsoleCount {
    std::atomic<long> connected{0};
    std::atomic<long> terminated{0};
    std::atomic<long> echoed{0};
    std::atomic<long> tests{0};
    std::atomic<long> testBytes{0};
    std::atomic<long> readFailures{0};
    std::atomic<long> unexpectedEnds{0};
    std::atomic<long> sleeping{0};
    // Sessions open by the console's count. Both lines are printed under the
    // registry mutex, so their order is the registry's.
    long open = 0;
    std::atomic<long> mostOpen{0};
    Notes strayLines;

    void take(const std::string& line) {
        if (line == loglines::kClientConnected) {
            ++connected;
            if (++open > mostOpen) mostOpen = open;
        } else if (loglines::isThreadsFreed(line)) {
        } else if (isClientLeftBurst(line)) {
            // Clients that leave inside the key exchange, counted in bursts.
        } else if (line == loglines::kServerSleeping) {
            ++sleeping;
        } else if (loglines::isReceived(line)) {
            ++echoed;
        } else if (loglines::isTerminated(line)) {
            ++terminated;
            --open;
        } else if (loglines::receivedBytesCount(line) >= 0) {
            ++tests;
            testBytes += loglines::receivedBytesCount(line);
        } else if (line == loglines::kReadFailed) {
            ++readFailures;
        } else if (line == loglines::kClosedUnexpectedly) {
            ++unexpectedEnds;
        } else {
            strayLines.add(line);
        }
    }
};

std::string randomText(std::mt19937_64& random) {
    std::uniform_int_distribution<int> length(0, 300);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string text(static_cast<std::size_t>(length(random)), '\0');
    for (char& c : text) {
        int value = byte(random);
        // A line break would split the console line that logs the request.
        c = static_cast<char>(value == '\n' || value == '\r' ? 'n' : value);
    }
    if (text == kExitCommand || text == kTestCommand) text += '.';
    return text;
}

std::size_t randomPayloadSize(std::mt19937_64& random) {
    std::uniform_int_distribution<int> percent(0, 99);
    if (percent(random) < 90) return std::uniform_int_distribution<std::size_t>(0, 64 * 1024)(random);
    return std::uniform_int_distribution<std::size_t>(1, 2 * 1000 * 1000)(random);
}

// One client's session, every choice drawn from its own seed.
void runSession(int port, std::uint64_t seed, Tally& tally) {
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<int> percent(0, 99);
    const std::string where = "session with seed " + std::to_string(seed) + ": ";
    try {
        Peer peer(port);
        if (!peer.awaitServer(bounded(60s))) return tally.problem(where + "not accepted");
        const int start = percent(random);
        if (start < 4) {
            // Only once accepted: a connection abandoned in the listen queue
            // would still take one of its few places.
            peer.reset();
            ++tally.leftBeforeExchange;
            return;
        }
        if (!peer.receiveServerKey()) return tally.problem(where + "no public key from the server");
        if (start < 8) {
            ++tally.leftDuringExchange;
            return;  // closed by the destructor
        }
        if (!peer.sendOwnKey() || !peer.receiveServerBlock())
            return tally.problem(where + "key exchange failed");
        if (start < 11) {
            ++tally.leftDuringExchange;
            return;
        }
        peer.sendOwnBlock();
        ++tally.sessions;

        const int requests = std::uniform_int_distribution<int>(1, 6)(random);
        for (int i = 0; i < requests; ++i) {
            if (percent(random) < 80) {
                const std::string text = randomText(random);
                const std::string reply = peer.request(text);
                if (reply != kEchoPrefix + text) return tally.problem(where + "wrong echo");
                ++tally.echoes;
            } else {
                const std::string payload(randomPayloadSize(random), 'P');
                peer.send(kTestCommand);
                const std::string reply = peer.request(payload);
                if (reply != kAckReply) return tally.problem(where + "test answered with " + reply);
                ++tally.tests;
                tally.testBytes += static_cast<long>(payload.size());
            }
        }
        const int end = percent(random);
        if (end < 70) {
            if (peer.request(kExitCommand) != kOkReply)
                return tally.problem(where + "exit not answered with OK");
            if (!peer.closedByServer(bounded(30s))) return tally.problem(where + "kept open after exit");
            ++tally.endedWithExit;
        } else if (end < 90) {
            if (end < 80) peer.reset();
            ++tally.leftBetweenRequests;
        } else {
            const std::string frame = peer.frame(randomText(random) + "unfinished");
            peer.sendRaw(frame.substr(0, frame.size() / 2));
            ++tally.leftInsideAFrame;
        }
    } catch (const SocketException& error) {
        tally.problem(where + error.getMessage());
    }
}

}  // namespace

TEST(Soak, ThousandsOfSessionsWithRandomDisconnectsLeaveNothingBehind) {
    const long sessions = fromEnvironment("RELIABILITY_SOAK_SESSIONS", scaled(4000));
    const std::uint64_t seed = static_cast<std::uint64_t>(
        fromEnvironment("RELIABILITY_SEED", static_cast<long>(std::random_device()())));
    printLine("[soak] seed " + std::to_string(seed) + " (RELIABILITY_SEED repeats it), " +
              std::to_string(sessions) + " sessions, " + std::to_string(kClientsAtOnce) + " clients at once");

    // Every client comes from one address, and with sessions dropped at
    // random its exchanges at times pass the bound on one source; this run is
    // about what sessions leave behind, not about strangers.
    ServerProcess server(ServerProcess::MoreConfig{"per-source-startups = 1000\n"});
    ASSERT_TRUE(server.ready());
    const Resources idle = server.resources();

    ConsoleCount console;
    std::atomic<bool> stopReading{false};
    std::thread reader([&] {
        while (!stopReading)
            if (auto line = server.nextLine(200ms)) console.take(*line);
    });

    Tally tally;
    std::atomic<long> next{0};
    const auto started = Clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < kClientsAtOnce; ++i)
        clients.emplace_back([&] {
            for (long n; (n = next++) < sessions;)
                runSession(server.port(), seed + static_cast<std::uint64_t>(n), tally);
        });
    for (auto& client : clients) client.join();
    const auto seconds = std::chrono::duration_cast<Millis>(Clock::now() - started).count() / 1000.0;

    // Every session the server started must have reached its end.
    const auto deadline = Clock::now() + bounded(30s);
    while (console.terminated < tally.sessions && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    Resources after;
    const bool settled = server.settlesTo(idle, bounded(10s), after);
    std::this_thread::sleep_for(300ms);  // lets the reader take the last lines
    stopReading = true;
    reader.join();

    for (const auto& problem : tally.problems.all()) ADD_FAILURE() << problem;
    for (const auto& line : console.strayLines.all()) ADD_FAILURE() << "unexpected console line: " << line;
    const long brokenOff = tally.leftBetweenRequests + tally.leftInsideAFrame;
    EXPECT_EQ(console.connected, tally.sessions);
    EXPECT_EQ(console.terminated, tally.sessions);
    EXPECT_LE(console.mostOpen, 5) << "more than five sessions at once";
    EXPECT_EQ(console.echoed, tally.echoes);
    EXPECT_EQ(console.tests, tally.tests);
    EXPECT_EQ(console.testBytes, tally.testBytes);
    EXPECT_EQ(console.readFailures, brokenOff);
    EXPECT_EQ(console.unexpectedEnds, brokenOff);
    EXPECT_TRUE(settled) << "idle: " << describe(idle) << "; after the soak: " << describe(after);
    if (kResidentMemoryMeaningful) {
        EXPECT_LE(after.residentKiB - idle.residentKiB, kMemoryAllowanceKiB)
            << "idle: " << describe(idle) << "; after the soak: " << describe(after);
    }

    char line[512];
    std::snprintf(
        line, sizeof line,
        "[figures] soak: %ld sessions in %.1f s (seed %llu): %ld served to \"exit\", %ld broken off between "
        "requests, %ld inside a frame, %ld left before and %ld during the key exchange; %ld echoes, %ld "
        "test payloads (%ld bytes); at most %ld sessions open at once; the accept loop slept %ld times",
        sessions, seconds, static_cast<unsigned long long>(seed), tally.endedWithExit.load(),
        tally.leftBetweenRequests.load(), tally.leftInsideAFrame.load(), tally.leftBeforeExchange.load(),
        tally.leftDuringExchange.load(), tally.echoes.load(), tally.tests.load(), tally.testBytes.load(),
        console.mostOpen.load(), console.sleeping.load());
    printLine(line);
    printLine("[figures] soak: server idle: " + describe(idle) + "; after: " + describe(after) +
              "; peak resident: " + std::to_string(server.process().peakResidentKiB()) + " KiB");

    const auto ending = server.interrupt(bounded(10s));
    EXPECT_EQ(ServerProcess::checkShutdown(ending, 0, ServerProcess::kAnyCount), "");
    EXPECT_EQ(server.errors(), "");
}
