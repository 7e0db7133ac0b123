// SPDX-License-Identifier: MIT
// Peers that hold a server's key exchanges from kAttackerSource, and the
// honest client they must not hold, from 127.0.0.1: for the table of
// side-by-side exchanges and its benchmark.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Bounds.h"
#include "Loopback.h"
#include "Peer.h"

namespace testsupport {

// The bound a real client puts on its key exchange, which the honest client
// puts on its exchange and one echo together.
constexpr Millis kHonestClientBound = 10s;
using Micros = std::chrono::microseconds;

// An honest client's whole visit: connect, the key exchange, "hello" echoed,
// "exit" answered with "OK", all within kHonestClientBound. How long it took,
// or nothing when it failed; why, in failure.
std::optional<Micros> honestVisit(int port, std::string* failure = nullptr);

// count connections from kAttackerSource that say nothing. The server may
// close any of them; they stay open on this side.
std::vector<Descriptor> idleConnections(int port, int count);

// Peers from kAttackerSource that read the server's public key and then drip
// their own one byte every interval, each on a thread of its own, until the
// server drops them or stop.
class Drippers {
public:
    Drippers(int port, int count, Millis interval);
    ~Drippers();
    Drippers(const Drippers&) = delete;
    Drippers& operator=(const Drippers&) = delete;

    // Waits until every dripper has ended; how many the server dropped
    // before their key was complete, and when, from their connect.
    struct Ending {
        int dropped = 0;
        std::vector<Millis> droppedAfter;
    };
    Ending join();
    void stop() { stopping = true; }

private:
    void drip(int port, Millis interval);

    std::atomic<bool> stopping{false};
    std::vector<std::thread> threads;
    std::mutex lock;
    Ending ending;
};

// count sessions from kAttackerSource, each past its key exchange.
std::vector<std::unique_ptr<Peer>> attackerSessions(int port, int count);

}  // namespace testsupport
