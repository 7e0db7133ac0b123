// SPDX-License-Identifier: MIT
// Connection objects made ahead, on a thread of their own. Making one seeds
// its random pool from the system (a descriptor opened, read and closed, and
// the pool's own set-up), which the loop then does not wait for when a
// client arrives.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "TCPSocket.h"

class SpareConnections {
public:
    // Keeps up to kept spares, when a thread can be had to make them.
    explicit SpareConnections(std::size_t kept);
    ~SpareConnections();
    SpareConnections(const SpareConnections&) = delete;
    SpareConnections& operator=(const SpareConnections&) = delete;

    // A spare, or one made now when none is left. Nothing when none can be
    // made (its random source needs a descriptor, and they may have run out).
    std::unique_ptr<TCPSocket> take();
    // A connection that an accept did not use, still fresh, for the next one.
    void giveBack(std::unique_ptr<TCPSocket> unused);

private:
    void keepFilled();

    const std::size_t kept;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::unique_ptr<TCPSocket>> spares;
    bool stopping = false;
    std::thread maker;
};

// A fresh connection object made now; nothing when its random source cannot
// be opened.
std::unique_ptr<TCPSocket> newConnection();
