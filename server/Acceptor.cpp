// SPDX-License-Identifier: MIT
#include "Acceptor.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <new>

#include "CloseQuietly.h"
#include "Endpoints.h"
#include "Log.h"
#include "StopRequest.h"
#include "SystemErrorText.h"

namespace {

// The library's message for a failed accept, which the loop also uses when
// the new connection cannot even be set up.
const std::string kAcceptFailure = "TCP: Could not accept incoming connection";
// After a failure that may well come again at once, so that the loop cannot
// spin a core.
constexpr auto kFailurePause = std::chrono::milliseconds(100);
// Connections taken from the listen queue in one turn of the loop, so that
// exchanges under way are served between them.
constexpr int kAcceptsPerTurn = 64;

// The system's maximum: a burst of clients then waits in the queue instead
// of being turned away by the kernel. The bounds still decide who is served.
int systemListenBacklog() {
    std::ifstream limit("/proc/sys/net/core/somaxconn");
    int value = 0;
    if (limit >> value && value > 0) return value;
    return SOMAXCONN;
}

bool isResourceShortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

void bindForListening(TCPSocket& socket, const std::string& address, int port) {
    try {
        securesocket::bindToAddress(socket, address, port);
    } catch (const SocketException&) {
        closeQuietly(socket);
        throw;
    }
}

void listenOn(TCPSocket& socket, const std::string& address, int port) {
    bindForListening(socket, address, port);
    try {
        securesocket::listenWithoutWaiting(socket, systemListenBacklog());
    } catch (const SocketException&) {
        closeQuietly(socket);
        throw;
    }
}

std::unique_ptr<TCPSocket> newConnection() {
    try {
        return std::make_unique<TCPSocket>();
    } catch (const SocketException&) {
        return nullptr;
    }
}

Acceptor::Acceptor(EventLoop& loop, TCPSocket& listener, Admit admit, std::function<bool()> roomForSessions,
                   std::function<void()> resumed)
    : loop(loop),
      listener(listener),
      admit(std::move(admit)),
      roomForSessions(std::move(roomForSessions)),
      resumed(std::move(resumed)) {}

Acceptor::~Acceptor() { loop.cancel(pauseTimer); }

void Acceptor::open(const std::string& address, int port) { listenOn(listener, address, port); }

void Acceptor::start() {
    loop.watch(listener.getSocket(), 0, [this](std::uint32_t) { acceptReady(); });
    update();
}

void Acceptor::update() {
    if (closed) return;
    const bool wanted = roomForSessions() && !paused();
    if (wanted == listening) return;
    listening = wanted;
    loop.change(listener.getSocket(), wanted ? std::uint32_t{EPOLLIN} : 0u);
}

void Acceptor::pause() {
    loop.cancel(pauseTimer);
    pauseTimer = loop.runAt(EventLoop::Clock::now() + kFailurePause, [this] {
        pauseTimer = 0;
        resumed();
    });
    update();
}

// Also while the loop goes on, as a graceful stop closes it: the loop then
// watches it no more, and nothing reopens the watch.
void Acceptor::close() {
    loop.cancel(pauseTimer);
    pauseTimer = 0;
    if (listener.getSocket() > 0) loop.forget(listener.getSocket());
    closeQuietly(listener);
    closed = true;
}

void Acceptor::acceptReady() {
    for (int i = 0; i < kAcceptsPerTurn && listening && !stoprequest::requested(); ++i)
        if (!acceptOne()) return;
}

// False once the queue is empty or a failure stopped the turn.
bool Acceptor::acceptOne() {
    std::unique_ptr<TCPSocket> connection;
    try {
        connection = newConnection();
        if (!connection) {
            acceptFailed(kAcceptFailure + ": no random source for the connection", true);
            return false;
        }
        listener.accept(connection.get());
        previousAcceptFailure.clear();
        admit(std::move(connection));
        return true;
    } catch (const SocketException& error) {
        const int code = TCPSocket::lastAcceptError();
        if (code == EAGAIN || code == EWOULDBLOCK) return false;
        if (code == EINTR || code == ECONNABORTED) return true;
        acceptFailed(error.getMessage() + ": " + systemErrorText(code), isResourceShortage(code));
    } catch (const std::bad_alloc&) {
        acceptFailed(kAcceptFailure + ": Out of memory", true);
    } catch (const std::exception& error) {
        acceptFailed(kAcceptFailure + ": " + error.what(), false);
    }
    return false;
}

// A failure is logged once however often it repeats in a row; the same
// failure again is no passing one, and waiting is better than spinning.
void Acceptor::acceptFailed(const std::string& failure, bool shortage) {
    if (failure != previousAcceptFailure) logLine(failure);
    if (shortage || failure == previousAcceptFailure) pause();
    previousAcceptFailure = failure;
}
