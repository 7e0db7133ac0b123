// SPDX-License-Identifier: MIT
// The balancer's agent port: each check that connects gets one line, the
// places this server has for the checking balancer or "drain", and is
// closed. One check per readiness, so that the loop looks at the stop flag
// between them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "EventLoop.h"
#include "PeerAddress.h"
#include "TCPSocket.h"

class AgentListener {
public:
    // placesFor: the places the balancer at a source may count on here.
    // refusingEveryone: whether the server turns every new client away.
    AgentListener(EventLoop& loop, std::function<int(SourceKey source)> placesFor,
                  std::function<bool()> refusingEveryone);
    AgentListener(const AgentListener&) = delete;
    AgentListener& operator=(const AgentListener&) = delete;

    // Throws SocketException when the port cannot be listened on.
    void open(const std::string& address, int port);
    void start();
    // Checks that came while the loop ended learn that the server is going.
    void answerQueued();
    void close();

private:
    void answer(bool draining);
    bool interruptSeen();

    EventLoop& loop;
    const std::function<int(SourceKey)> placesFor;
    const std::function<bool()> refusingEveryone;
    TCPSocket listener;
    bool isOpen = false;
    bool sawInterrupt = false;
};
