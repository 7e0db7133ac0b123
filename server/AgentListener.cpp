// SPDX-License-Identifier: MIT
#include "AgentListener.h"

#include <sys/epoll.h>

#include <memory>

#include "Acceptor.h"
#include "AgentCheck.h"
#include "CloseQuietly.h"
#include "Endpoints.h"
#include "PeerAddress.h"
#include "StopRequest.h"

namespace {

// The checks answered at the stop, at most: as many as one turn accepts.
constexpr int kQueuedChecks = 64;

}  // namespace

AgentListener::AgentListener(EventLoop& loop, std::function<int(SourceKey)> placesFor,
                             std::function<bool()> refusingEveryone)
    : loop(loop), placesFor(std::move(placesFor)), refusingEveryone(std::move(refusingEveryone)) {}

void AgentListener::open(const std::string& address, int port) {
    listenOn(listener, address, port);
    isOpen = true;
}

void AgentListener::start() {
    if (!isOpen) return;
    loop.watch(listener.getSocket(), EPOLLIN,
               [this](std::uint32_t) { answer(refusingEveryone() || interruptSeen()); });
}

// The line goes out in one send that never waits: it is a few bytes into an
// empty socket buffer. A check that cannot take it is closed all the same.
void AgentListener::answer(bool draining) {
    // Without a random source (no descriptor left) the check waits in the
    // queue, as it does when accept itself finds none.
    std::unique_ptr<TCPSocket> check = newConnection();
    if (!check) return;
    try {
        listener.accept(check.get());
    } catch (const SocketException&) {
        return;  // the queue is empty, or the check left before it was taken
    }
    const std::string line = agentCheckLine(placesFor(sourceAddressOf(*check)), draining);
    try {
        check->writeAvailable(line.data(), line.size());
    } catch (const SocketException&) {
    }
    closeQuietly(*check);
}

// Once seen, an interrupt stays seen, whatever the moment at which its
// thread takes the signal: a check answered "drain" is never followed by
// one answered "ready".
bool AgentListener::interruptSeen() {
    sawInterrupt = sawInterrupt || stoprequest::requested() || stoprequest::gracefulRequested() ||
                   stoprequest::interruptOnItsWay();
    return sawInterrupt;
}

void AgentListener::answerQueued() {
    if (!isOpen) return;
    for (int i = 0; i < kQueuedChecks; ++i) {
        if (!securesocket::readableNow(listener)) return;
        answer(true);
    }
}

void AgentListener::close() {
    if (!isOpen) return;
    loop.forget(listener.getSocket());
    closeQuietly(listener);
    isOpen = false;
}
