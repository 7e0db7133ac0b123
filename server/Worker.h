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
    // A session that sends nothing for this long ends; zero for no bound.
    std::chrono::seconds idleLimit;
};

// log-messages: whether the log shows the text of each echoed request, or
// only how many bytes it had. Set before the first session starts.
void setRequestTextLogged(bool logged);

// Takes the context, serves requests until "exit", a failure of the
// connection or the idle limit, then ends through finishWorker.
void runSession(WorkerContext* context);

// Closes the connection, counts the worker out of the registry, wakes the
// loop and frees the context and the connection.
void finishWorker(WorkerContext* context);
