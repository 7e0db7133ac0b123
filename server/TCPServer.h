// SPDX-License-Identifier: MIT
// The server's life in one place: it wires together the parts that each do
// one job on the one loop of the main thread. The acceptor takes
// connections while a session slot is free; the pending exchanges drive every
// unfinished key exchange side by side, each with a deadline 10 s after its
// accept, and ask the replay guard about each block; a finished exchange
// becomes a session in one of the five session slots as soon as one is
// free, in the order the exchanges finished; the agent listener answers the
// balancer's checks. Then the shutdown.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Acceptor.h"
#include "AgentListener.h"
#include "Config.h"
#include "EventLoop.h"
#include "PeerAddress.h"
#include "PendingExchanges.h"
#include "ReplayGuard.h"
#include "SessionSlots.h"
#include "TCPSocket.h"
#include "TlsContext.h"
#include "TlsIdentity.h"

class TCPServer {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kMaxSessions = SessionSlots::kMaxSessions;

    TCPServer();
    ~TCPServer();
    TCPServer(const TCPServer&) = delete;
    TCPServer& operator=(const TCPServer&) = delete;

    // Loads or creates the key pair, makes the replay guard with makeGuard,
    // listens on address:port for the fixed wire (unless settings turn it
    // off) and on the TLS port they name, if any, and serves clients of both
    // until stop, within the bounds of settings, which both share. A failure of the key files or the guard,
    // or to create, bind or listen, is thrown to the caller; a stop during the start ends it as any stop
    // does.
    void run(const std::string& address, int port, const ServerSettings& settings,
             const ReplayGuardMaker& makeGuard);
    // Safe from any thread and from a signal handler, at any moment and as
    // often as it comes: sets a flag and wakes the loop, whose wait it cuts
    // short wherever it is, and gives up any wait for a file lock. Before
    // run, run then serves no pass.
    static void stop();
    // SIGTERM's stop, from any thread: the agent check says "drain" at once,
    // the listeners take clients for two seconds more and then close, and
    // the sessions under way go on for up to stop-grace before the stop.
    // False, with nothing done, before the loop serves or when such a stop
    // is already under way.
    static bool stopGracefully();
    // Worker threads not yet ended; the process must not run its static
    // destructors under them.
    int threadsAlive() const { return sessions.threadsAlive(); }
    // Whether the server turns every new client away for now, so that the
    // agent check says "drain" and the balancer sends it none: a replay
    // guard that refuses every block (a full or unwritable record, a replay
    // store out of reach, refusing or full) while no TLS listener, which
    // needs none, still serves.
    bool isRefusingEveryone() const { return guard && guard->refusingEveryone() && settings.tlsPort == 0; }

private:
    void open(const std::string& address, int port);
    void loadTlsIdentity();
    void pauseListeners();
    bool listenersPaused() const;
    void updateListeners();
    void serve();
    void beginGracefulStop();
    void closeListeners();
    bool gracefulStopDone() const;
    void shutDown();
    void startWaitingSessions();
    // What the balancer at source holds here, and the places nobody holds,
    // never more than the five.
    int placesFor(SourceKey source) const;

    ServerSettings settings;
    // The fixed wire's listening socket, which also holds the server's key
    // pair, and the TLS one.
    TCPSocket listener;
    TCPSocket tlsListener;
    std::unique_ptr<securesocket::TlsIdentity> tlsIdentity;
    std::unique_ptr<securesocket::TlsContext> tlsContext;
    EventLoop loop;
    std::unique_ptr<ReplayGuard> guard;
    SessionSlots sessions;
    PendingExchanges exchanges;
    Acceptor acceptor;
    Acceptor tlsAcceptor;
    // The acceptors whose listeners are open.
    std::vector<Acceptor*> listening;
    AgentListener agent;
    // A graceful stop under way, the listeners it has closed and whether its
    // grace has run out.
    bool stoppingGracefully = false;
    bool listenersClosed = false;
    bool graceOver = false;
};

// Called for SIGINT, which prints "TCP: Exiting!" and stops the server, and
// for SIGTERM, which stops it gracefully, or as SIGINT does when the loop
// does not serve yet or a graceful stop is already under way.
void onInterrupt(int signalNumber);
