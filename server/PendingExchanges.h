// SPDX-License-Identifier: MIT
// The key exchanges under way, driven side by side from the readiness of
// their connections, each a ServerHandshake with a deadline on the loop's
// timers: the bounds on how many strangers may hold one, the RSA work on the
// crypto threads (a ticket per job, so that a result for an exchange that
// has ended meanwhile finds none and is dropped), the allow-list and the
// replay guard. A finished exchange waits here, still counted by the
// bounds, until a session slot takes it.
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

#include "AuthorizedClients.h"
#include "Config.h"
#include "CryptoPool.h"
#include "EventLoop.h"
#include "PeerAddress.h"
#include "RefusalBurst.h"
#include "ReplayGuard.h"
#include "ServerHandshake.h"
#include "SessionChannel.h"
#include "StartupBounds.h"
#include "TCPSocket.h"
#include "TlsHandshake.h"

// The protocol of the listener a connection came from, which decides how
// its exchange runs.
enum class ListenerProtocol { fixedWire, tls };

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
        // An exchange has ended without a session.
        std::function<void()> failed;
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
    // A connection just accepted: dropped without a word past the bounds
    // (which both protocols share) or, on the fixed wire, while the replay
    // guard can admit nothing; otherwise its exchange starts in the protocol
    // of its listener. A TLS session needs no replay record: its keys are
    // ephemeral.
    void admit(std::unique_ptr<TCPSocket> connection, ListenerProtocol protocol);

    bool anyFinished() const { return !finished.empty(); }
    // The first finished whose address has room for a session, no longer
    // counted by the bounds; nothing when none has. One held back by its
    // address's sessions waits within its deadline, 10 s from its accept,
    // and is let go at it; one that waits for a free slot alone waits on.
    std::optional<Finished> takeStartable();
    int unfinished() const { return bounds.unfinished(); }
    int unfinishedFrom(SourceKey source) const { return bounds.unfinishedFrom(source); }

    // The server stops: every exchange is cut off, and the bursts end with
    // their counts.
    void cutOffEvery();
    void finishBursts();

private:
    struct Exchange {
        Exchange(std::unique_ptr<TCPSocket> connection, SourceKey source, std::string_view ownKeyFrame,
                 CryptoPP::RandomNumberGenerator& rng);
        std::unique_ptr<TCPSocket> connection;
        SourceKey source;
        securesocket::ServerHandshake handshake;
        EventLoop::TimerId deadline = 0;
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

    void startFixedWire(std::unique_ptr<TCPSocket> connection, SourceKey source);
    void startTls(std::unique_ptr<TCPSocket> connection, SourceKey source);
    void advanceTls(PendingTls exchange);
    bool moveTlsBytes(TlsExchange& exchange);
    void finishTls(PendingTls exchange);
    void failTls(PendingTls exchange);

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
    void fail(Pending exchange);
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
    std::list<Exchange> pending;
    const securesocket::TlsContext* tlsContext = nullptr;
    std::list<TlsExchange> pendingTls;
    TimedBurst tooManySessionsFromSource;
    std::list<Waiting> finished;
    std::unique_ptr<CryptoPool> crypto;
    std::unordered_map<std::uint64_t, Pending> cryptoJobs;
    std::uint64_t lastCryptoTicket = 0;
};
