// SPDX-License-Identifier: MIT
// Load generator for the server's key exchanges: several client threads, each
// connecting to 127.0.0.1, running the client's half of the exchange, sending
// "exit" and waiting for "OK", over and over for a fixed time. Prints one line
// of JSON with the count and the rate of completed sessions.
//
//   key_exchange_load PORT CLIENTS SECONDS [WARMUP_SECONDS]
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CloseQuietly.h"
#include "CommandWords.h"
#include "Endpoints.h"
#include "KeyExchangeRoles.h"
#include "Keys.h"
#include "Peer.h"

namespace {

using Clock = std::chrono::steady_clock;

// No wait of a session may outlast this, so a stuck server ends the run.
constexpr int kWaitLimitSeconds = 10;

void boundWaits(int descriptor) {
    timeval limit{};
    limit.tv_sec = kWaitLimitSeconds;
    ::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// One whole session: connect, exchange keys, "exit", "OK".
bool runSession(int port) {
    TCPSocket connection;
    try {
        connection.create();
        boundWaits(connection.getSocket());
        connection.connect("127.0.0.1", port);
        bench::giveClientKeys(connection);
        if (!exchangeKeysAsClient(connection)) {
            closeQuietly(connection);
            return false;
        }
        boundWaits(connection.getSocket());  // the exchange clears its own time-out
        connection.send(kExitCommand);
        std::string reply;
        connection.receive(reply);
        closeQuietly(connection);
        return reply == kOkReply;
    } catch (const std::exception&) {
    } catch (const SocketException&) {
    }
    closeQuietly(connection);
    return false;
}

struct Tally {
    std::mutex mutex;
    std::vector<Clock::time_point> completions;
    long failures = 0;
};

void clientLoop(int port, Clock::time_point end, Tally& tally) {
    while (Clock::now() < end) {
        const bool ok = runSession(port);
        const Clock::time_point at = Clock::now();
        std::lock_guard<std::mutex> lock(tally.mutex);
        if (ok)
            tally.completions.push_back(at);
        else
            ++tally.failures;
    }
}

int usage() {
    std::fputs("usage: key_exchange_load PORT CLIENTS SECONDS [WARMUP_SECONDS]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) return usage();
    const int port = std::atoi(argv[1]);
    const int clients = std::atoi(argv[2]);
    const double seconds = std::atof(argv[3]);
    const double warmup = argc == 5 ? std::atof(argv[4]) : 0.5;
    if (port <= 0 || port > 65535 || clients <= 0 || clients > 64 || seconds <= 0 || warmup < 0)
        return usage();

    // Key generation stays out of the measured time.
    testsupport::cachedKeys(testsupport::KeyRole::client);

    const Clock::time_point start = Clock::now();
    const auto toDuration = [](double s) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    };
    const Clock::time_point countFrom = start + toDuration(warmup);
    const Clock::time_point end = countFrom + toDuration(seconds);
    Tally tally;
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) threads.emplace_back(clientLoop, port, end, std::ref(tally));
    for (std::thread& thread : threads) thread.join();

    long counted = 0;
    for (const Clock::time_point& at : tally.completions)
        if (at >= countFrom && at < end) ++counted;
    const double rate = static_cast<double>(counted) / seconds;
    std::printf(
        "{\"clients\": %d, \"seconds\": %.3f, \"exchanges\": %ld, \"rate\": %.1f, \"failures\": %ld}\n",
        clients, seconds, counted, rate, tally.failures);
    return tally.failures == 0 ? 0 : 1;
}
