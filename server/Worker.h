// SPDX-License-Identifier: MIT
// One client's session on a thread of the worker pool: requests in, one reply each.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "PeerAddress.h"
#include "SessionChannel.h"
#include "TCPSocket.h"
#include "WorkerRegistry.h"

// The settings every session is served under.
struct SessionRules {
    // Between messages: the next one begins within this of the last whole
    // one, or the session ends; zero for no bound.
    std::chrono::seconds idleLimit{0};
    // A message under way, either way, moves at least this many bytes a
    // second over each window (sessionWindow), or the session ends; zero
    // for no bound.
    std::uint64_t minRate = 0;
    // log-messages: whether the log shows the text of each echoed request,
    // or only how many bytes it had.
    bool logMessages = true;
};

// The window over which a message's rate is measured: the idle limit or
// 10 s, whichever is shorter.
std::chrono::seconds sessionWindow(const SessionRules& rules);

// Everything a worker gets from the loop. The worker owns the context and the
// connection from its start and frees both at its end.
struct WorkerContext {
    std::shared_ptr<WorkerRegistry> registry;
    std::unique_ptr<TCPSocket> connection;
    // The session's messages on that connection, in whichever protocol it
    // came.
    std::unique_ptr<SessionChannel> channel;
    int workerId;
    // The peer's address, by which the registry counts sessions per source.
    SourceKey source;
    SessionRules rules;
};

// Takes the context, serves requests until "exit", a failure of the
// connection or one of the rules' bounds, then ends through finishWorker.
void runSession(WorkerContext* context);

// Closes the connection, counts the worker out of the registry, wakes the
// loop and frees the context and the connection.
void finishWorker(WorkerContext* context);
