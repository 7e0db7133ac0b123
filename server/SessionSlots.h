// SPDX-License-Identifier: MIT
// The five session slots: the workers that run the sessions, the registry
// they share with the loop, the worker ids and the pass lines. An ending
// session tells the loop through posted work; the loop then starts the next
// session waiting, if a slot is free.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "EventLoop.h"
#include "PeerAddress.h"
#include "SessionChannel.h"
#include "TCPSocket.h"
#include "Worker.h"
#include "WorkerPool.h"
#include "WorkerRegistry.h"

class SessionSlots {
public:
    static constexpr int kMaxSessions = 5;

    // slotFreed runs on the loop's thread when an ending session has freed
    // a slot.
    SessionSlots(EventLoop& loop, std::function<void()> slotFreed);
    SessionSlots(const SessionSlots&) = delete;
    SessionSlots& operator=(const SessionSlots&) = delete;

    // perSource: the sessions one address may hold at once; 0 for no bound.
    void open(const SessionRules& rules, int perSource);
    bool roomForSession() const { return registry->running() < kMaxSessions; }
    // Whether a session from source may start as far as its address's
    // bound goes.
    bool roomFor(SourceKey source) const {
        return perSourceSessions == 0 || registry->runningFrom(source) < perSourceSessions;
    }
    int running() const { return registry->running(); }
    int runningFrom(SourceKey source) const { return registry->runningFrom(source); }
    // False, with the connection closed and a line, when no worker can run it.
    bool start(std::unique_ptr<TCPSocket> connection, std::unique_ptr<SessionChannel> channel,
               SourceKey source);
    // Each exchange that ends is one pass of the loop, with its line.
    void passAfterExchange();
    // The first pass line, before any client.
    void logFirstPass() { registry->logPass(); }
    // The shutdown lines.
    void close() { registry->close(); }
    int threadsAlive() const { return registry->threadsAlive(); }

private:
    void sessionEnded();

    const std::function<void()> slotFreed;
    std::shared_ptr<WorkerRegistry> registry;
    std::unique_ptr<WorkerPool> workers;
    SessionRules rules;
    int perSourceSessions = 0;
    int nextWorkerId = 0;
    // Set when "Server sleeping" has been said: the pass line follows once a
    // slot frees.
    bool passOwed = false;
};
