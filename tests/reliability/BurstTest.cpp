// SPDX-License-Identifier: MIT
// Bursts and floods from one address against the real server under its
// default bounds: an honest burst is served, not refused, and a flood of
// exchanges that fail writes a bounded number of lines, not one a
// connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ClientConsole.h"
#include "CommandWords.h"
#include "LogLines.h"
#include "PeerStages.h"
#include "Report.h"
#include "ServerProcess.h"
#include "Wire.h"

namespace {

using namespace reliability;
using Clock = std::chrono::steady_clock;
namespace lines = testsupport::loglines;

// More than per-source-startups' default of ten, as from a NAT gateway or a
// load generator.
const int kBurst = scaled(200);

// Reads the server's lines until none has come for quiet, or limit has
// passed; what came is appended to seen.
void readUntilQuiet(ServerProcess& server, std::vector<std::string>& seen, Millis quiet, Millis limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        const std::optional<std::string> line = server.nextLine(quiet);
        if (!line) return;
        seen.push_back(*line);
    }
}

bool servedOnce(int port) {
    try {
        // The server holds each connection within 10 s of its accept; the
        // client's own wait is kept well above that.
        Peer client(port, bounded(60s));
        return client.exchangeKeys() && client.request("hello") == kEchoPrefix + std::string("hello") &&
               client.request(kExitCommand) == kOkReply;
    } catch (const SocketException&) {
        return false;
    }
}

TEST(HonestBurst, ClientsArrivingAtOnceFromOneAddressAreAllServedUnderTheDefaultBounds) {
    ServerProcess server;
    ASSERT_TRUE(server.ready());
    std::atomic<int> ready{0}, served{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < kBurst; ++i)
        clients.emplace_back([&] {
            ++ready;
            while (!go) std::this_thread::sleep_for(1ms);
            if (servedOnce(server.port())) ++served;
        });
    while (ready < kBurst) std::this_thread::sleep_for(1ms);
    const auto started = Clock::now();
    go = true;
    for (std::thread& client : clients) client.join();
    const auto ms = std::chrono::duration_cast<Millis>(Clock::now() - started).count();
    EXPECT_EQ(served, kBurst) << "clients of the burst turned away";

    std::vector<std::string> seen;
    int connected = 0;
    while (connected < served) {
        const std::optional<std::string> line = server.nextLine(bounded(30s));
        if (!line) break;
        seen.push_back(*line);
        connected += *line == lines::kClientConnected ? 1 : 0;
    }
    EXPECT_EQ(connected, served.load());
    for (const std::string& line : seen)
        EXPECT_EQ(line.find("TCP: Refus"), std::string::npos) << "a refusal in an honest burst: " << line;
    printLine("[figures] " + std::to_string(served) + " of " + std::to_string(kBurst) +
              " clients from one address at once served in " + std::to_string(ms) + " ms");
    EXPECT_EQ(server.errors(), "");
}

// ---- Floods of exchanges that fail ----

struct Flood {
    std::string name;
    // Whether the server starts with an allow-list, which then names only
    // the client that comes after the flood.
    bool allowList;
    // One connection of the flood, from its connect to its end.
    std::function<void(int port)> attempt;
};

void PrintTo(const Flood& flood, std::ostream* out) { *out << flood.name; }

void bareConnect(int port) { rawConnect(port, bounded(10s)).reset(); }

void resetConnect(int port) {
    Descriptor connection = rawConnect(port, bounded(10s));
    if (connection) resetConnection(connection);
}

void headerOfALetter(int port) {
    Peer peer(port, bounded(30s));
    if (peer.receiveServerKey() && peer.sendRaw("x")) peer.closedByServer(bounded(30s));
}

void unlistedKey(int port) {
    Peer peer(port, bounded(30s));
    if (peer.receiveServerKey() && peer.sendOwnKey()) peer.closedByServer(bounded(30s));
}

// A block the server must spend its private-key operation on, and that
// then fails to unwrap.
void blockThatDoesNotUnwrap(int port) {
    Peer peer(port, bounded(30s));
    if (peer.exchangeKeysBeforeOwnBlock() && peer.sendRaw(std::string(1, '\0') + std::string(127, 'k')))
        peer.closedByServer(bounded(30s));
}

// What `<program> --fingerprint` prints in dir.
std::string fingerprintPrintedBy(const std::string& program, const WorkDir& dir) {
    testsupport::Process run(program, dir.path(), {"--fingerprint"});
    const std::vector<std::string> printed = linesOf(run.readToEnd(bounded(60s)));
    EXPECT_EQ(run.wait(bounded(10s)), std::optional<int>(0));
    return printed.empty() ? "" : printed.front();
}

void expectServedByTheRealClient(const WorkDir& dir, int port) {
    testsupport::Process client(CLIENT_BINARY, dir.path());
    client.write(clientconsole::hostAndPort(port) + "hello\nexit\n");
    EXPECT_EQ(client.wait(bounded(60s)), std::optional<int>(0)) << "the next client was not served";
    EXPECT_EQ(client.readToEnd(bounded(5s)), clientconsole::echoedOnce("hello"));
}

const std::vector<Flood>& floods() {
    static const std::vector<Flood> table = {
        {"bare connects", false, bareConnect},
        {"connections reset at once", false, resetConnect},
        {"plain-frame headers of a letter", false, headerOfALetter},
        {"keys not on the allow-list", true, unlistedKey},
        {"session-key blocks that do not unwrap", false, blockThatDoesNotUnwrap},
    };
    return table;
}

// The lines a flood may write: one when each cause's burst begins and one
// when it ends, a fingerprint line for the first of a burst, a burst that
// goes quiet for a moment on a loaded machine and begins again.
constexpr std::size_t kLinesAFloodMayWrite = 16;
constexpr auto kFloodTime = 2s;
constexpr int kAttackers = 4;

class FloodLines : public ::testing::TestWithParam<Flood> {};

TEST_P(FloodLines, AFloodFromOneAddressWritesABoundedNumberOfLinesAndTheNextClientIsServed) {
    const Flood& flood = GetParam();
    auto dir = std::make_shared<WorkDir>();
    WorkDir clientDir;
    if (flood.allowList)
        writeFile(dir->file("bin/authorized_clients"), fingerprintPrintedBy(CLIENT_BINARY, clientDir) + "\n");
    ServerProcess server(dir);
    ASSERT_TRUE(server.ready());

    std::atomic<long> attempts{0};
    std::vector<std::thread> attackers;
    const auto started = Clock::now();
    for (int i = 0; i < kAttackers; ++i)
        attackers.emplace_back([&] {
            while (Clock::now() - started < kFloodTime) {
                flood.attempt(server.port());
                ++attempts;
            }
        });
    for (std::thread& attacker : attackers) attacker.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

    std::vector<std::string> seen;
    readUntilQuiet(server, seen, bounded(3s), bounded(60s));
    expectServedByTheRealClient(clientDir, server.port());
    EXPECT_LE(seen.size(), kLinesAFloodMayWrite) << attempts << " attempts wrote " << seen.size()
                                                 << " lines, the first: " << (seen.empty() ? "" : seen[0]);
    char figures[160];
    std::snprintf(figures, sizeof figures, "%ld connections in %.2f s wrote %zu lines, %.1f lines a second",
                  attempts.load(), seconds, seen.size(), static_cast<double>(seen.size()) / seconds);
    printLine("[figures] flood of " + flood.name + ": " + figures);
    EXPECT_EQ(server.errors(), "");
}

std::string floodName(const ::testing::TestParamInfo<Flood>& info) {
    std::string name;
    for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Flood, FloodLines, ::testing::ValuesIn(floods()), floodName);

}  // namespace
