// SPDX-License-Identifier: MIT
#include "SessionSlots.h"

#include <mutex>

#include "CloseQuietly.h"
#include "Log.h"
#include "Worker.h"

// The registry outlives the server in the workers still running; what it
// posts then goes to a loop that has gone, and is dropped.
SessionSlots::SessionSlots(EventLoop& loop, std::function<void()> slotFreed)
    : slotFreed(std::move(slotFreed)),
      registry(std::make_shared<WorkerRegistry>(
          [poster = loop.poster(), this] { poster.post([this] { sessionEnded(); }); })) {}

void SessionSlots::open(const SessionRules& chosen, int perSource) {
    rules = chosen;
    perSourceSessions = perSource;
    workers = std::make_unique<WorkerPool>(kMaxSessions);
    const int made = workers->threadCount();
    // The start goes on: a session that finds no thread tries to make one,
    // and is refused with its own line when it cannot.
    if (made < kMaxSessions)
        logLine("TCP: Could start only " + std::to_string(made) + " of " + std::to_string(kMaxSessions) +
                " session threads: a session past them that cannot start one is refused");
}

void SessionSlots::sessionEnded() {
    if (!roomForSession()) return;
    if (passOwed) {
        passOwed = false;
        registry->logPass();
    }
    slotFreed();
}

// "Client connected" once a worker has the session, and before its first
// line: the worker waits for the start lock first.
bool SessionSlots::start(std::unique_ptr<TCPSocket> connection, std::unique_ptr<SessionChannel> channel,
                         SourceKey source) {
    auto context = std::make_unique<WorkerContext>(
        WorkerContext{registry, std::move(connection), std::move(channel), nextWorkerId, source, rules});
    {
        std::lock_guard<std::mutex> gate(registry->startLock());
        if (workers->start(context)) {
            ++nextWorkerId;
            registry->sessionStarted(source);
            registry->threadStarted();
            logLine("TCP: Client connected");
            return true;
        }
    }
    logLine("TCP: Could not start worker thread");
    closeQuietly(*context->connection);
    return false;
}

// The sessions freed since the last pass, or, with every slot taken, that
// the server sleeps; the pass line then waits until a slot frees.
void SessionSlots::passAfterExchange() {
    if (roomForSession()) {
        passOwed = false;
        registry->logPass();
    } else if (!passOwed) {
        logLine("TCP: Server sleeping");
        passOwed = true;
    }
}
