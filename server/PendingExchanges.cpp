// SPDX-License-Identifier: MIT
#include "PendingExchanges.h"

#include <sys/epoll.h>

#include <algorithm>

#include "CloseQuietly.h"
#include "Log.h"
#include "PeerAddress.h"
#include "ServerFiles.h"

namespace {

using Clock = PendingExchanges::Clock;

constexpr std::uint32_t kExchangeEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

// The whole exchange is bounded from its accept, whatever its steps take:
// the one place where that bound is set.
Clock::time_point deadlineOfExchangeAcceptedAt(Clock::time_point accepted) {
    return accepted + TCPSocket::kKeyExchangeTimeLimit;
}

// Writes what a handshake of either protocol has to send and reads what it
// wants, until neither moves. False when it must wait for the connection.
template <std::size_t kBufferSize, typename Handshake>
bool moveHandshakeBytes(TCPSocket& connection, Handshake& handshake) {
    bool moved = false;
    while (!handshake.pending().empty()) {
        const std::string_view out = handshake.pending();
        const std::size_t sent = connection.writeAvailable(out.data(), out.size());
        if (sent == 0) break;
        handshake.sent(sent);
        moved = true;
    }
    char buffer[kBufferSize];
    const std::size_t room = std::min(handshake.wanted(), sizeof buffer);
    if (room == 0) return moved;
    const std::size_t received = connection.readAvailable(buffer, room);
    handshake.feed(buffer, received);
    return moved || received > 0;
}

std::string replayedSessionKeyLine(const TCPSocket& connection) {
    return "TCP: Refused a replayed session key from client " + fingerprintOf(*connection.getPeerPublicKey());
}

}  // namespace

PendingExchanges::Exchange::Exchange(std::unique_ptr<TCPSocket> connection, SourceKey source,
                                     std::string_view ownKeyFrame, CryptoPP::RandomNumberGenerator& rng)
    : connection(std::move(connection)), source(source), handshake(ownKeyFrame, rng) {}

PendingExchanges::PendingExchanges(EventLoop& loop, TCPSocket& keys, Hooks hooks)
    : loop(loop),
      keys(keys),
      hooks(std::move(hooks)),
      allowList(kAuthorizedClientsFile),
      dropDraws(std::random_device{}()),
      tooMany(loop, "too many unfinished key exchanges"),
      tooManyFromSource(loop, "too many unfinished key exchanges from one address"),
      tooManySessionsFromSource(loop, "too many sessions from one address") {}

PendingExchanges::~PendingExchanges() { cutOffEvery(); }

void PendingExchanges::open(const ServerSettings& settings, ReplayGuard& chosenGuard, int cryptoThreads) {
    guard = &chosenGuard;
    bounds = StartupBounds(settings.maxStartups, settings.perSourceStartups);
    ownKeyFrame = securesocket::publicKeyFrame(*keys.getPublicKey());
    const EventLoop::Poster poster = loop.poster();
    crypto = std::make_unique<CryptoPool>(*keys.getPrivateKey(), cryptoThreads,
                                          [poster, this] { poster.post([this] { cryptoResultsReady(); }); });
}

void PendingExchanges::admit(std::unique_ptr<TCPSocket> connection, ListenerProtocol protocol) {
    // Without a guard that can admit a block no client of the fixed wire can
    // be served, so it is let go before the server spends its public key and
    // an RSA decryption on it.
    if (protocol == ListenerProtocol::fixedWire && !guard->available()) {
        guard->turnedAway();
        closeQuietly(*connection);
        return;
    }
    const SourceKey source = sourceAddressOf(*connection);
    const int draw = static_cast<int>(dropDraws() % 100);
    switch (bounds.admit(source, draw)) {
        case StartupBounds::Verdict::tooManyFromSource:
            tooManyFromSource.refused();
            closeQuietly(*connection);
            return;
        case StartupBounds::Verdict::tooMany:
            tooMany.refused();
            closeQuietly(*connection);
            return;
        case StartupBounds::Verdict::admitted:
            break;
    }
    if (protocol == ListenerProtocol::tls)
        startTls(std::move(connection), source);
    else
        startFixedWire(std::move(connection), source);
}

void PendingExchanges::startFixedWire(std::unique_ptr<TCPSocket> connection, SourceKey source) {
    const int fd = connection->getSocket();
    const Pending exchange = pending.emplace(pending.end(), std::move(connection), source, ownKeyFrame, rng);
    exchange->deadlineAt = deadlineOfExchangeAcceptedAt(Clock::now());
    exchange->deadline = loop.runAt(exchange->deadlineAt, [this, exchange] { expire(exchange); });
    if (!loop.watch(fd, kExchangeEvents, [this, exchange](std::uint32_t) { advance(exchange); })) {
        fail(exchange);
        return;
    }
    advance(exchange);
}

std::optional<PendingExchanges::Finished> PendingExchanges::takeStartable() {
    for (WaitingAt waiting = finished.begin(); waiting != finished.end();) {
        if (hooks.roomFor(waiting->exchange.source)) {
            Finished next = std::move(waiting->exchange);
            loop.cancel(waiting->deadline);
            finished.erase(waiting);
            bounds.release(next.source);
            return next;
        }
        const WaitingAt held = waiting++;
        if (held->pastDeadline) letGo(held);
    }
    return std::nullopt;
}

void PendingExchanges::queueFinished(Finished exchange, Clock::time_point deadlineAt) {
    const WaitingAt waiting = finished.insert(finished.end(), Waiting{std::move(exchange)});
    waiting->deadline = loop.runAt(deadlineAt, [this, waiting] { deadlineCame(waiting); });
}

void PendingExchanges::deadlineCame(WaitingAt waiting) {
    waiting->deadline = 0;
    waiting->pastDeadline = true;
    if (!hooks.roomFor(waiting->exchange.source)) letGo(waiting);
}

// Closed without a word to the client, as an exchange past its deadline is.
void PendingExchanges::letGo(WaitingAt waiting) {
    loop.cancel(waiting->deadline);
    closeQuietly(*waiting->exchange.connection);
    bounds.release(waiting->exchange.source);
    finished.erase(waiting);
    tooManySessionsFromSource.refused();
    hooks.failed();
}

// Runs the exchange as far as the bytes at hand take it.
void PendingExchanges::advance(Pending exchange) {
    using Need = securesocket::ServerHandshake::Need;
    try {
        for (;;) {
            const Need need = exchange->handshake.need();
            if (need == Need::done) return finish(exchange);
            if (need == Need::refused) return fail(exchange);
            if (need == Need::peerKeyWork) return startPeerKeyWork(exchange);
            if (need == Need::unwrap) return startUnwrap(exchange);
            if (need == Need::bytes && !moveBytes(*exchange)) return;
            if (!step(exchange)) return;
        }
    } catch (...) {
        // Whatever one client sends, it must not end the server.
        fail(exchange);
    }
}

// The steps between the bytes that run here: the peer checks. False while
// the exchange waits for something other than its connection.
bool PendingExchanges::step(Pending exchange) {
    using Need = securesocket::ServerHandshake::Need;
    securesocket::ServerHandshake& handshake = exchange->handshake;
    TCPSocket& connection = *exchange->connection;
    switch (handshake.need()) {
        case Need::peerKeyCheck:
            connection.adoptPeerPublicKey(handshake.peerPublicKey());
            if (allowList.admits(connection))
                handshake.acceptPeerKey();
            else
                handshake.refuse("not on the allow-list");
            return true;
        case Need::blockCheck:
            connection.adoptPeerSessionKey(handshake.peerSessionKey().key, handshake.peerSessionKey().iv,
                                           handshake.peerBlock());
            return checkSessionKeyBlock(exchange);
        default:
            return true;
    }
}

// The block goes to the guard, and the exchange waits for its verdict when
// it is not in at once; the loop turns on meanwhile.
bool PendingExchanges::checkSessionKeyBlock(Pending exchange) {
    using Verdict = ReplayGuard::Verdict;
    auto& admission = exchange->admission;
    if (!admission)
        admission = guard->submit(exchange->connection->getPeerSessionKeyBlock(),
                                  [this, exchange] { advance(exchange); });
    const Verdict verdict = admission->verdict();
    if (verdict == Verdict::pending) return false;
    admission.reset();
    securesocket::ServerHandshake& handshake = exchange->handshake;
    switch (verdict) {
        case Verdict::admitted:
            handshake.finish();
            break;
        case Verdict::replayed:
            logLine(replayedSessionKeyLine(*exchange->connection));
            handshake.refuse("a replayed session-key block");
            break;
        default:
            handshake.refuse("a session-key block the replay guard could not admit");
            break;
    }
    return true;
}

// The RSA work goes to the crypto threads: the peer's key text to be read
// and the own key wrapped under it, then the one private-key operation. The
// exchange waits, reading nothing, until its result comes back.
void PendingExchanges::startPeerKeyWork(Pending exchange) {
    if (exchange->cryptoTicket != 0) return;
    const securesocket::ServerHandshake& handshake = exchange->handshake;
    crypto->readPeerKey(ticketFor(exchange), handshake.peerKeyText(), handshake.ownSessionKey());
}

void PendingExchanges::startUnwrap(Pending exchange) {
    if (exchange->cryptoTicket != 0) return;
    crypto->unwrap(ticketFor(exchange), exchange->handshake.peerBlock());
}

std::uint64_t PendingExchanges::ticketFor(Pending exchange) {
    exchange->cryptoTicket = ++lastCryptoTicket;
    cryptoJobs.emplace(exchange->cryptoTicket, exchange);
    return exchange->cryptoTicket;
}

// Results of exchanges that ended meanwhile (their deadline, a reset) find
// no ticket and are dropped.
void PendingExchanges::cryptoResultsReady() {
    for (CryptoPool::Result& result : crypto->takeResults()) {
        const auto found = cryptoJobs.find(result.ticket);
        if (found == cryptoJobs.end()) continue;
        const Pending exchange = found->second;
        cryptoJobs.erase(found);
        exchange->cryptoTicket = 0;
        takeResult(exchange, result);
    }
}

void PendingExchanges::takeResult(Pending exchange, CryptoPool::Result& result) {
    if (auto* work = std::get_if<securesocket::PeerKeyWork>(&result.outcome)) {
        exchange->handshake.takePeerKeyWork(std::move(*work));
        return advance(exchange);
    }
    const CryptoPool::Unwrapped& unwrapped = std::get<CryptoPool::Unwrapped>(result.outcome);
    if (!unwrapped.key) return fail(exchange);
    exchange->handshake.takeSessionKey(*unwrapped.key);
    advance(exchange);
}

// Writes what the exchange has to send and reads what it wants, until
// neither moves. False when it must wait for the connection.
bool PendingExchanges::moveBytes(Exchange& exchange) {
    // The fixed wire's messages are a few hundred bytes each.
    return moveHandshakeBytes<1024>(*exchange.connection, exchange.handshake);
}

void PendingExchanges::finish(Pending exchange) {
    TCPSocket& connection = *exchange->connection;
    loop.forget(connection.getSocket());
    loop.cancel(exchange->deadline);
    const securesocket::wire::SessionKey& own = exchange->handshake.ownSessionKey();
    connection.adoptKeys(keys.getPublicKey(), keys.getPrivateKey(), own.key, own.iv);
    std::unique_ptr<SessionChannel> channel = fixedWireChannel(connection);
    queueFinished({std::move(exchange->connection), std::move(channel), exchange->source},
                  exchange->deadlineAt);
    pending.erase(exchange);
    hooks.finished();
}

// A failed exchange is dropped without a word.
void PendingExchanges::fail(Pending exchange) {
    if (exchange->cryptoTicket != 0) cryptoJobs.erase(exchange->cryptoTicket);
    close(*exchange);
    bounds.release(exchange->source);
    pending.erase(exchange);
    hooks.failed();
}

// The guard learns that its answer came too late, and counts that as its
// own refusal.
void PendingExchanges::expire(Pending exchange) {
    exchange->deadline = 0;
    if (exchange->admission) exchange->admission->expired(Clock::now());
    fail(exchange);
}

void PendingExchanges::close(Exchange& exchange) {
    exchange.admission.reset();
    loop.cancel(exchange.deadline);
    loop.forget(exchange.connection->getSocket());
    closeQuietly(*exchange.connection);
}

void PendingExchanges::cutOffEvery() {
    for (Exchange& exchange : pending) close(exchange);
    pending.clear();
    for (TlsExchange& exchange : pendingTls) {
        loop.cancel(exchange.deadline);
        loop.forget(exchange.connection->getSocket());
        closeQuietly(*exchange.connection);
    }
    pendingTls.clear();
    cryptoJobs.clear();
    for (Waiting& waiting : finished) {
        loop.cancel(waiting.deadline);
        closeQuietly(*waiting.exchange.connection);
    }
    finished.clear();
}

void PendingExchanges::finishBursts() {
    tooMany.finish();
    tooManyFromSource.finish();
    tooManySessionsFromSource.finish();
}

PendingExchanges::TlsExchange::TlsExchange(std::unique_ptr<TCPSocket> connection, SourceKey source,
                                           const securesocket::TlsContext& context,
                                           securesocket::TlsPeerCheck check)
    : connection(std::move(connection)), source(source), handshake(context, std::move(check)) {}

// The client's identity meets the allow-list once TLS has proved that the
// client holds its key.
void PendingExchanges::startTls(std::unique_ptr<TCPSocket> connection, SourceKey source) {
    const int fd = connection->getSocket();
    auto check = [this](const std::string& fingerprint) -> std::string {
        return allowList.admitsFingerprint(fingerprint) ? "" : "not on the allow-list";
    };
    const PendingTls exchange =
        pendingTls.emplace(pendingTls.end(), std::move(connection), source, *tlsContext, check);
    exchange->deadlineAt = deadlineOfExchangeAcceptedAt(Clock::now());
    exchange->deadline = loop.runAt(exchange->deadlineAt, [this, exchange] {
        exchange->deadline = 0;
        failTls(exchange);
    });
    if (!loop.watch(fd, kExchangeEvents, [this, exchange](std::uint32_t) { advanceTls(exchange); })) {
        failTls(exchange);
        return;
    }
    advanceTls(exchange);
}

void PendingExchanges::advanceTls(PendingTls exchange) {
    using Need = securesocket::TlsHandshake::Need;
    try {
        for (;;) {
            const bool moved = moveTlsBytes(*exchange);
            const Need need = exchange->handshake.need();
            if (need == Need::done) return finishTls(exchange);
            if (need == Need::refused) return failTls(exchange);
            if (!moved) return;
        }
    } catch (...) {
        // Whatever one client sends, it must not end the server.
        failTls(exchange);
    }
}

// A TLS record is up to 16 KiB and a few bytes.
bool PendingExchanges::moveTlsBytes(TlsExchange& exchange) {
    return moveHandshakeBytes<16 * 1024 + 512>(*exchange.connection, exchange.handshake);
}

void PendingExchanges::finishTls(PendingTls exchange) {
    TCPSocket& connection = *exchange->connection;
    loop.forget(connection.getSocket());
    loop.cancel(exchange->deadline);
    std::unique_ptr<SessionChannel> channel =
        tlsSessionChannel(connection, exchange->handshake.split().channel);
    queueFinished({std::move(exchange->connection), std::move(channel), exchange->source},
                  exchange->deadlineAt);
    pendingTls.erase(exchange);
    hooks.finished();
}

// A refusal's alert goes out if the connection takes it at once; the
// connection is dropped without a word in the log.
void PendingExchanges::failTls(PendingTls exchange) {
    TCPSocket& connection = *exchange->connection;
    try {
        const std::string_view alert = exchange->handshake.pending();
        if (exchange->handshake.need() == securesocket::TlsHandshake::Need::refused && !alert.empty())
            connection.writeAvailable(alert.data(), alert.size());
    } catch (const SocketException&) {
        // The client has gone: it needs no alert.
    }
    loop.cancel(exchange->deadline);
    loop.forget(connection.getSocket());
    closeQuietly(connection);
    bounds.release(exchange->source);
    pendingTls.erase(exchange);
    hooks.failed();
}
