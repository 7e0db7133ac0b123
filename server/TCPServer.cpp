// SPDX-License-Identifier: MIT
#include "TCPServer.h"

#include <sys/epoll.h>

#include <algorithm>
#include <csignal>

#include "Failure.h"
#include "Log.h"
#include "Readiness.h"
#include "ServerFiles.h"
#include "StopRequest.h"
#include "UsableCores.h"

namespace {

// A few: an exchange's RSA work takes a core for about a tenth of a
// millisecond, and the clients' own and the sessions need cores too.
int cryptoThreads() {
    const unsigned cores = securesocket::cores::usableCores();
    return static_cast<int>(std::clamp(cores / 4, 1u, 4u));
}

// The key pair's fingerprint: the replay guard keeps the blocks of each
// pair apart.
std::string keyPairOf(TCPSocket& listener) { return fingerprintOf(*listener.getPublicKey()); }

// The shipped balancer asks its agent every second: by then it has heard
// "drain" and sends no more.
constexpr std::chrono::seconds kAcceptingAfterTerm{2};

std::chrono::seconds acceptingAfterTerm(std::chrono::seconds grace) {
    return std::min(kAcceptingAfterTerm, grace);
}

std::string gracefulStopLine(std::chrono::seconds grace) {
    return "TCP: Stopping on SIGTERM: new clients for " + std::to_string(acceptingAfterTerm(grace).count()) +
           " s more, open sessions for up to " + std::to_string(grace.count()) + " s";
}

}  // namespace

void onInterrupt(int signalNumber) {
    stoprequest::noteInterruptTaken();
    if (signalNumber == SIGTERM && TCPServer::stopGracefully()) return;
    logLineFromSignal("TCP: Exiting!");
    TCPServer::stop();
}

void TCPServer::stop() { stoprequest::request(); }

bool TCPServer::stopGracefully() {
    return stoprequest::requestGraceful([] { logLine(stoprequest::gracefulLine()); });
}

TCPServer::TCPServer()
    : sessions(loop, [this] { startWaitingSessions(); }),
      exchanges(loop, listener,
                {[this] { startWaitingSessions(); },
                 [this](SourceKey source) { return sessions.roomFor(source); }}),
      // The one place where a connection's protocol is chosen: by the
      // listener it came from.
      acceptor(
          loop, listener,
          [this](std::unique_ptr<TCPSocket> connection) {
              exchanges.admit(std::move(connection), ListenerProtocol::fixedWire);
          },
          [this] { return sessions.roomForSession(); }, [this] { startWaitingSessions(); }),
      tlsAcceptor(
          loop, tlsListener,
          [this](std::unique_ptr<TCPSocket> connection) {
              exchanges.admit(std::move(connection), ListenerProtocol::tls);
          },
          [this] { return sessions.roomForSession(); }, [this] { startWaitingSessions(); }),
      agent(
          loop, [this](SourceKey source) { return placesFor(source); },
          [this] { return isRefusingEveryone(); }) {
    stoprequest::prepare();
}

TCPServer::~TCPServer() = default;

void TCPServer::run(const std::string& address, int port, const ServerSettings& chosen,
                    const ReplayGuardMaker& makeGuard) {
    settings = chosen;
    try {
        listener.initKeys(kServerPublicKeyFile, kServerPrivateKeyFile, logLine);
        guard = makeGuard(ReplayGuardPlace{loop, keyPairOf(listener), settings, stoprequest::descriptor()});
        exchanges.open(settings, *guard, cryptoThreads());
        loadTlsIdentity();
        sessions.open(SessionRules{settings.sessionIdleLimit, settings.messageMinRate, settings.logMessages},
                      settings.perSourceSessions);
    } catch (const SocketException&) {
        if (!stoprequest::requested()) throw;
        sessions.close();
        return;
    }
    // Standard output may be a pipe whose reader has gone: the log's writes
    // must then fail, not end the process. (Writes to a client that has gone
    // fail without a signal.)
    std::signal(SIGPIPE, SIG_IGN);

    if (!logHasItsWriter())
        logLine(
            "TCP: Could not start the log's writer thread: each thread writes its own lines and waits "
            "while the output is blocked");
    open(address, port);
    announceReady();
    serve();
    shutDown();
}

// Only a server that listens for TLS has a TLS identity, made at its first
// such start.
void TCPServer::loadTlsIdentity() {
    if (settings.tlsPort == 0) return;
    tlsIdentity = std::make_unique<securesocket::TlsIdentity>(
        securesocket::TlsIdentity::fromKeyFiles(kServerTlsPublicKeyFile, kServerTlsPrivateKeyFile, logLine));
    tlsContext = securesocket::atBoundary([&] {
        return std::make_unique<securesocket::TlsContext>(securesocket::TlsRole::server, *tlsIdentity);
    });
    exchanges.openTls(*tlsContext);
}

void TCPServer::open(const std::string& address, int port) {
    try {
        if (settings.rsaProtocol) {
            acceptor.open(address, port);
            listening.push_back(&acceptor);
        }
        if (settings.tlsPort != 0) {
            tlsAcceptor.open(address, settings.tlsPort);
            listening.push_back(&tlsAcceptor);
        }
        if (settings.agentPort != 0) agent.open(address, settings.agentPort);
    } catch (const SocketException&) {
        for (Acceptor* opened : listening) opened->close();
        listening.clear();
        throw;
    }
}

// A pause that one failure calls for holds both listeners: it is the
// process that runs short, not one port.
void TCPServer::pauseListeners() {
    for (Acceptor* each : listening) each->pause();
}

bool TCPServer::listenersPaused() const {
    for (const Acceptor* each : listening)
        if (each->paused()) return true;
    return false;
}

void TCPServer::updateListeners() {
    for (Acceptor* each : listening) each->update();
}

void TCPServer::serve() {
    if (stoprequest::requested()) return;
    loop.watch(stoprequest::descriptor(), EPOLLIN, [](std::uint32_t) {});
    loop.watch(stoprequest::gracefulDescriptor(), EPOLLIN, [this](std::uint32_t) {
        loop.forget(stoprequest::gracefulDescriptor());
        beginGracefulStop();
    });
    agent.start();
    sessions.logFirstPass();
    for (Acceptor* each : listening) each->start();
    stoprequest::noteServing(gracefulStopLine(settings.stopGrace));
    while (!stoprequest::requested() && !gracefulStopDone()) {
        loop.runOnce();
        updateListeners();
    }
    // A graceful stop ends with the lines of any other.
    if (!stoprequest::requested()) logLine("TCP: Exiting!");
}

void TCPServer::beginGracefulStop() {
    stoppingGracefully = true;
    const EventLoop::Clock::time_point now = EventLoop::Clock::now();
    loop.runAt(now + acceptingAfterTerm(settings.stopGrace), [this] { closeListeners(); });
    loop.runAt(now + settings.stopGrace, [this] { graceOver = true; });
}

// The agent goes on answering "drain" until the exit.
void TCPServer::closeListeners() {
    for (Acceptor* each : listening) each->close();
    listening.clear();
    listenersClosed = true;
}

// Done once the grace is over, or once nobody is left to serve: no
// session, and no exchange that could still become one.
bool TCPServer::gracefulStopDone() const {
    if (!stoppingGracefully) return false;
    if (graceOver) return true;
    return listenersClosed && sessions.running() == 0 && exchanges.unfinished() == 0 &&
           !exchanges.anyFinished();
}

void TCPServer::shutDown() {
    agent.answerQueued();
    exchanges.cutOffEvery();
    exchanges.finishBursts();
    guard->finishBursts();
    sessions.close();
    for (Acceptor* each : listening) each->close();
    agent.close();
    guard.reset();
}

// Finished exchanges become sessions in the order they finished, as long
// as slots are free, their addresses have room and no pause holds.
void TCPServer::startWaitingSessions() {
    while (exchanges.anyFinished() && sessions.roomForSession() && !listenersPaused()) {
        std::optional<PendingExchanges::Finished> next = exchanges.takeStartable();
        if (!next) break;
        if (!sessions.start(std::move(next->connection), std::move(next->channel), next->source))
            pauseListeners();
        sessions.passAfterExchange();
    }
    updateListeners();
}

// An exchange counts among the unfinished until its session starts. The
// places are the five less what other addresses hold, however many
// connections the source has here: those past five wait and are no places
// (after a balancer's reload the old process's connections come from the
// same address, and the new one must not be told it may add to them).
int TCPServer::placesFor(SourceKey source) const {
    const int held = sessions.running() + exchanges.unfinished();
    const int heldBySource = sessions.runningFrom(source) + exchanges.unfinishedFrom(source);
    return std::clamp(kMaxSessions - (held - heldBySource), 0, kMaxSessions);
}
