// SPDX-License-Identifier: MIT
// The listener's side of the loop: takes connections from the listen queue
// while a session slot is free, hands each to the exchanges, and pauses
// after a failure that would come again at once (descriptors or memory run
// out, a worker thread cannot start) rather than spin a core.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "EventLoop.h"
#include "TCPSocket.h"

// A listening socket that a loop drives: it takes what the queue holds, then
// waits for readiness. IPv6 when address is an IPv6 one. Closed again when
// any step fails.
void listenOn(TCPSocket& socket, const std::string& address, int port);
// The socket of listenOn, bound but not yet listening: what `--check` asks
// of each port. Closed again when a step fails.
void bindForListening(TCPSocket& socket, const std::string& address, int port);

// A fresh connection object; nothing when the thread's random source, set
// up with its first one, cannot be had (no descriptor left).
std::unique_ptr<TCPSocket> newConnection();

class Acceptor {
public:
    using Admit = std::function<void(std::unique_ptr<TCPSocket> connection)>;

    // listener must outlive the acceptor. roomForSessions says whether a
    // session slot is free; resumed runs when a pause ends.
    Acceptor(EventLoop& loop, TCPSocket& listener, Admit admit, std::function<bool()> roomForSessions,
             std::function<void()> resumed);
    ~Acceptor();
    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;

    // Throws SocketException when the listener cannot be created, bound or
    // made to listen.
    void open(const std::string& address, int port);
    void start();
    // Watches the queue exactly while a slot is free and no pause holds.
    void update();
    void pause();
    bool paused() const { return pauseTimer != 0; }
    void close();

private:
    void acceptReady();
    bool acceptOne();
    void acceptFailed(const std::string& failure, bool shortage);

    EventLoop& loop;
    TCPSocket& listener;
    const Admit admit;
    const std::function<bool()> roomForSessions;
    const std::function<void()> resumed;
    bool listening = false;
    bool closed = false;
    EventLoop::TimerId pauseTimer = 0;
    std::string previousAcceptFailure;
};
