// SPDX-License-Identifier: MIT
// The key exchanges under way, driven side by side from the readiness of
// their connections, each a ServerHandshake with a deadline on the loop's
// timers: the bounds on how many strangers may hold one, the RSA work on the
// crypto threads (a ticket per job, so that a result for an exchange that
// has ended meanwhile finds none and is dropped), the allow-list and the
// replay guard. A connection past its address's bound waits unserved in
// that address's line, and starts as the address's earlier exchanges end.
// A finished exchange waits here, still counted by the bounds, until a
// session slot takes it. Exchanges that fail are counted in bursts by cause.
#pragma once

#include <cryptopp/osrng.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "AuthorizedClients.h"
#include "Config.h"
#include "CryptoPool.h"
#include "EventLoop.h"
#include "FailedExchanges.h"
#include "HeldConnections.h"
#include "ListenerProtocol.h"
#include "PeerAddress.h"
#include "RefusalBurst.h"
#include "ReplayGuard.h"
#include "ServerHandshake.h"
#include "SessionChannel.h"
#include "StartupBounds.h"
#include "TCPSocket.h"
#include "TlsHandshake.h"

class PendingExchanges {
public:
    using Clock = std::chrono::steady_clock;
    struct Finished {
        std::unique_ptr<TCPSocket> connection;
        std::unique_ptr<SessionChannel> channel;
        SourceKey source;
    };
    struct Hooks {
        // An exchange has finished: a session may start.
        std::function<void()> finished;
        // Whether a session from this address may start as far as its
        // address's bound on sessions goes.
        std::function<bool(SourceKey)> roomFor;
    };

    // keys holds the server's key pair once open is called, and outlives
    // the exchanges.
    PendingExchanges(EventLoop& loop, TCPSocket& keys, Hooks hooks);
    ~PendingExchanges();
    PendingExchanges(const PendingExchanges&) = delete;
    PendingExchanges& operator=(const PendingExchanges&) = delete;

    // Once the key pair is loaded; guard must outlive every exchange.
    // Throws SocketException when the crypto threads cannot start.
    void open(const ServerSettings& settings, ReplayGuard& guard, int cryptoThreads);
    // For a server that also speaks TLS; tls outlives every handshake.
    void openTls(const securesocket::TlsContext& tls) { tlsContext = &tls; }
    // A connection just accepted: on the fixed wire dropped while the replay
    // guard can admit nothing; past its address's bound (which both
    // protocols share) held in the address's line, and dropped, counted in
    // a burst, past max-startups or when the line is full; otherwise its
    // exchange starts in the protocol of its listener. A TLS session needs
    // no replay record: its keys are ephemeral.
    void admit(std::unique_ptr<TCPSocket> connection, ListenerProtocol protocol);

    bool anyFinished() const { return !finished.empty(); }
    // The first finished whose address has room for a session, no longer
    // counted by the bounds; nothing when none has. One held back by its
    // address's sessions waits within its deadline, 10 s from its accept,
    // and is let go at it; one that waits for a free slot alone waits on.
    std::optional<Finished> takeStartable();
    int unfinished() const { return bounds.unfinished(); }
    int unfinishedFrom(SourceKey source) const { return bounds.unfinishedFrom(source); }
    int held() const { return heldConnections.heldInAll(); }

    // The server stops: every exchange is cut off, and the bursts end with
    // their counts.
    void cutOffEvery();
    void finishBursts();

private:
    using Cause = FailedExchanges::Cause;
    using Held = HeldConnections::Held;
    struct Exchange {
        Exchange(std::unique_ptr<TCPSocket> connection, SourceKey source, std::string_view ownKeyFrame,
                 CryptoPP::RandomNumberGenerator& rng);
        std::unique_ptr<TCPSocket> connection;
        SourceKey source;
        securesocket::ServerHandshake handshake;
        EventLoop::TimerId deadline = 0;
        // Set once its refusal has been counted where it was found.
        bool refusalCounted = false;
        Clock::time_point deadlineAt;
        // Set while its peer key or its block is on the crypto threads.
        std::uint64_t cryptoTicket = 0;
        // The guard's answer for its block, until it is in.
        std::unique_ptr<ReplayGuard::Admission> admission;
    };
    using Pending = std::list<Exchange>::iterator;
    struct TlsExchange {
        TlsExchange(std::unique_ptr<TCPSocket> connection, SourceKey source,
                    const securesocket::TlsContext& context, securesocket::TlsPeerCheck check);
        std::unique_ptr<TCPSocket> connection;
        SourceKey source;
        securesocket::TlsHandshake handshake;
        EventLoop::TimerId deadline = 0;
        // Shared with the handshake's allow-list check.
        std::shared_ptr<bool> refusalCounted;
        Clock::time_point deadlineAt;
    };
    // A finished exchange waiting for its session, with the deadline it
    // still keeps while its address's sessions hold it back.
    struct Waiting {
        Finished exchange;
        EventLoop::TimerId deadline = 0;
        bool pastDeadline = false;
    };
    using WaitingAt = std::list<Waiting>::iterator;
    void queueFinished(Finished exchange, Clock::time_point deadlineAt);
    void deadlineCame(WaitingAt waiting);
    void letGo(WaitingAt waiting);
    using PendingTls = std::list<TlsExchange>::iterator;

    void start(Held held, SourceKey source);
    void released(SourceKey source);
    void startHeld();
    void startFixedWire(std::unique_ptr<TCPSocket> connection, SourceKey source, Clock::time_point accepted);
    void startTls(std::unique_ptr<TCPSocket> connection, SourceKey source, Clock::time_point accepted);
    void advanceTls(PendingTls exchange);
    bool moveTlsBytes(TlsExchange& exchange);
    void finishTls(PendingTls exchange);
    void failTls(PendingTls exchange, Cause cause);

    void advance(Pending exchange);
    bool step(Pending exchange);
    bool checkSessionKeyBlock(Pending exchange);
    void startPeerKeyWork(Pending exchange);
    void startUnwrap(Pending exchange);
    std::uint64_t ticketFor(Pending exchange);
    void cryptoResultsReady();
    void takeResult(Pending exchange, CryptoPool::Result& result);
    bool moveBytes(Exchange& exchange);
    void finish(Pending exchange);
    void fail(Pending exchange, Cause cause);
    void expire(Pending exchange);
    void close(Exchange& exchange);

    EventLoop& loop;
    TCPSocket& keys;
    const Hooks hooks;
    ReplayGuard* guard = nullptr;
    AuthorizedClients allowList;
    // The own public-key message, rendered once for every exchange.
    std::string ownKeyFrame;
    // The loop thread's own: every exchange draws from it.
    CryptoPP::AutoSeededRandomPool rng;
    std::minstd_rand dropDraws;
    StartupBounds bounds{StartupLimits{}, ServerSettings().perSourceStartups};
    TimedBurst tooMany;
    TimedBurst tooManyFromSource;
    FailedExchanges failures;
    HeldConnections heldConnections;
    // Addresses whose exchanges ended while some of theirs were held: the
    // next of each starts on the loop's next turn, outside the ending.
    std::vector<SourceKey> sourcesWithRoom;
    EventLoop::TimerId startHeldTimer = 0;
    std::list<Exchange> pending;
    const securesocket::TlsContext* tlsContext = nullptr;
    std::list<TlsExchange> pendingTls;
    TimedBurst tooManySessionsFromSource;
    std::list<Waiting> finished;
    std::unique_ptr<CryptoPool> crypto;
    std::unordered_map<std::uint64_t, Pending> cryptoJobs;
    std::uint64_t lastCryptoTicket = 0;
};
