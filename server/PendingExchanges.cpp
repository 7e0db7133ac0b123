// SPDX-License-Identifier: MIT
#include "PendingExchanges.h"

#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>

#include "CloseQuietly.h"
#include "Log.h"
#include "PeerAddress.h"
#include "ServerFiles.h"
#include "SocketParts.h"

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
      failures(loop),
      heldConnections(loop, [this] { failures.failed(Cause::deadline); }),
      tooManySessionsFromSource(loop, "too many sessions from one address") {}

PendingExchanges::~PendingExchanges() {
    cutOffEvery();
    loop.cancel(startHeldTimer);
}

void PendingExchanges::open(const ServerSettings& settings, ReplayGuard& chosenGuard, int cryptoThreads) {
    guard = &chosenGuard;
    bounds = StartupBounds(settings.maxStartups, settings.perSourceStartups);
    rlimit descriptors{};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY)
        heldConnections.fitTo(static_cast<long>(descriptors.rlim_cur), settings.maxStartups.full);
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
    Held arrived{std::move(connection), protocol, Clock::now()};
    // An address with a line joins it at the back, whatever room it has.
    const Clock::time_point deadline = deadlineOfExchangeAcceptedAt(arrived.acceptedAt);
    if (heldConnections.heldFrom(source) > 0) {
        if (!heldConnections.hold(source, arrived, deadline)) {
            tooManyFromSource.refused();
            closeQuietly(*arrived.connection);
        }
        return;
    }
    const int draw = static_cast<int>(dropDraws() % 100);
    switch (bounds.admit(source, draw)) {
        case StartupBounds::Verdict::tooManyFromSource:
            if (!heldConnections.hold(source, arrived, deadline)) {
                tooManyFromSource.refused();
                closeQuietly(*arrived.connection);
            }
            return;
        case StartupBounds::Verdict::tooMany:
            tooMany.refused();
            closeQuietly(*arrived.connection);
            return;
        case StartupBounds::Verdict::admitted:
            break;
    }
    start(std::move(arrived), source);
}

void PendingExchanges::start(Held held, SourceKey source) {
    if (held.protocol == ListenerProtocol::tls)
        startTls(std::move(held.connection), source, held.acceptedAt);
    else
        startFixedWire(std::move(held.connection), source, held.acceptedAt);
}

// An exchange of source has ended; the next it holds starts on the loop's
// next turn, so that no ending starts another inside itself.
void PendingExchanges::released(SourceKey source) {
    bounds.release(source);
    if (heldConnections.heldFrom(source) == 0) return;
    sourcesWithRoom.push_back(source);
    if (startHeldTimer == 0) startHeldTimer = loop.runAt(Clock::now(), [this] { startHeld(); });
}

void PendingExchanges::startHeld() {
    startHeldTimer = 0;
    std::vector<SourceKey> sources;
    sources.swap(sourcesWithRoom);
    for (const SourceKey& source : sources)
        while (heldConnections.heldFrom(source) > 0 && bounds.admitWaiting(source))
            start(std::move(*heldConnections.takeNext(source)), source);
}

void PendingExchanges::startFixedWire(std::unique_ptr<TCPSocket> connection, SourceKey source,
                                      Clock::time_point accepted) {
    const int fd = connection->getSocket();
    const Pending exchange = pending.emplace(pending.end(), std::move(connection), source, ownKeyFrame, rng);
    exchange->deadlineAt = deadlineOfExchangeAcceptedAt(accepted);
    exchange->deadline = loop.runAt(exchange->deadlineAt, [this, exchange] { expire(exchange); });
    if (!loop.watch(fd, kExchangeEvents, [this, exchange](std::uint32_t) { advance(exchange); })) {
        fail(exchange, Cause::notWatched);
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
            released(next.source);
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
    const SourceKey source = waiting->exchange.source;
    finished.erase(waiting);
    tooManySessionsFromSource.refused();
    released(source);
}

// Runs the exchange as far as the bytes at hand take it.
void PendingExchanges::advance(Pending exchange) {
    using Need = securesocket::ServerHandshake::Need;
    try {
        for (;;) {
            const Need need = exchange->handshake.need();
            if (need == Need::done) return finish(exchange);
            if (need == Need::refused) return fail(exchange, Cause::broken);
            if (need == Need::peerKeyWork) return startPeerKeyWork(exchange);
            if (need == Need::unwrap) return startUnwrap(exchange);
            if (need == Need::bytes && !moveBytes(*exchange)) return;
            if (!step(exchange)) return;
        }
    } catch (const SocketException&) {
        fail(exchange, Cause::clientLeft);
    } catch (...) {
        // Whatever one client sends, it must not end the server.
        fail(exchange, Cause::broken);
    }
}

// The steps between the bytes that run here: the peer checks. False while
// the exchange waits for something other than its connection.
bool PendingExchanges::step(Pending exchange) {
    using Need = securesocket::ServerHandshake::Need;
    securesocket::ServerHandshake& handshake = exchange->handshake;
    switch (handshake.need()) {
        case Need::peerKeyCheck:
            if (const std::optional<std::string> refusal = allowList.refusalOf(handshake.peerPublicKey())) {
                failures.refusedUnlisted(fingerprintOf(handshake.peerPublicKey()), *refusal);
                exchange->refusalCounted = true;
                handshake.refuse("not on the allow-list");
            } else {
                handshake.acceptPeerKey();
            }
            return true;
        case Need::blockCheck:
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
        admission = guard->submit(exchange->handshake.peerBlock(), [this, exchange] { advance(exchange); });
    const Verdict verdict = admission->verdict();
    if (verdict == Verdict::pending) return false;
    admission.reset();
    securesocket::ServerHandshake& handshake = exchange->handshake;
    switch (verdict) {
        case Verdict::admitted:
            handshake.finish();
            break;
        case Verdict::replayed:
            failures.refusedReplay(fingerprintOf(handshake.peerPublicKey()));
            exchange->refusalCounted = true;
            handshake.refuse("a replayed session-key block");
            break;
        default:
            // The guard counts its refusals in bursts of its own.
            exchange->refusalCounted = true;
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
    if (!unwrapped.key) return fail(exchange, Cause::blockDoesNotUnwrap);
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
    securesocket::partsOf(connection).takeSplit(exchange->handshake.split());
    std::unique_ptr<SessionChannel> channel = fixedWireChannel(connection);
    queueFinished({std::move(exchange->connection), std::move(channel), exchange->source},
                  exchange->deadlineAt);
    pending.erase(exchange);
    hooks.finished();
}

// A failed exchange is dropped and counted in the burst of its cause, unless
// its refusal was counted where it was found.
void PendingExchanges::fail(Pending exchange, Cause cause) {
    if (exchange->cryptoTicket != 0) cryptoJobs.erase(exchange->cryptoTicket);
    if (!exchange->refusalCounted) failures.failed(cause);
    close(*exchange);
    const SourceKey source = exchange->source;
    pending.erase(exchange);
    released(source);
}

// The guard learns that its answer came too late, and counts that as its
// own refusal.
void PendingExchanges::expire(Pending exchange) {
    exchange->deadline = 0;
    if (exchange->admission) {
        exchange->admission->expired(Clock::now());
        exchange->refusalCounted = true;
    }
    fail(exchange, Cause::deadline);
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
    heldConnections.closeEvery();
}

void PendingExchanges::finishBursts() {
    tooMany.finish();
    tooManyFromSource.finish();
    failures.finish();
    tooManySessionsFromSource.finish();
}

PendingExchanges::TlsExchange::TlsExchange(std::unique_ptr<TCPSocket> connection, SourceKey source,
                                           const securesocket::TlsContext& context,
                                           securesocket::TlsPeerCheck check)
    : connection(std::move(connection)), source(source), handshake(securesocket::atBoundary([&] {
          return securesocket::TlsHandshake(context, std::move(check));
      })) {}

// The client's identity meets the allow-list once TLS has proved that the
// client holds its key; a refusal there is counted with its fingerprint.
void PendingExchanges::startTls(std::unique_ptr<TCPSocket> connection, SourceKey source,
                                Clock::time_point accepted) {
    const int fd = connection->getSocket();
    auto refusalCounted = std::make_shared<bool>(false);
    auto check = [this, refusalCounted](const std::string& fingerprint) -> std::string {
        const std::optional<std::string> refusal = allowList.refusalOfFingerprint(fingerprint);
        if (!refusal) return "";
        failures.refusedUnlisted(fingerprint, *refusal);
        *refusalCounted = true;
        return "not on the allow-list";
    };
    const PendingTls exchange =
        pendingTls.emplace(pendingTls.end(), std::move(connection), source, *tlsContext, check);
    exchange->refusalCounted = refusalCounted;
    exchange->deadlineAt = deadlineOfExchangeAcceptedAt(accepted);
    exchange->deadline = loop.runAt(exchange->deadlineAt, [this, exchange] {
        exchange->deadline = 0;
        failTls(exchange, Cause::deadline);
    });
    if (!loop.watch(fd, kExchangeEvents, [this, exchange](std::uint32_t) { advanceTls(exchange); })) {
        failTls(exchange, Cause::notWatched);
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
            if (need == Need::refused) return failTls(exchange, Cause::broken);
            if (!moved) return;
        }
    } catch (const SocketException&) {
        failTls(exchange, Cause::clientLeft);
    } catch (const securesocket::Failure&) {
        failTls(exchange, Cause::clientLeft);
    } catch (...) {
        // Whatever one client sends, it must not end the server.
        failTls(exchange, Cause::broken);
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
// connection is dropped and counted in the burst of its cause.
void PendingExchanges::failTls(PendingTls exchange, Cause cause) {
    TCPSocket& connection = *exchange->connection;
    try {
        const std::string_view alert = exchange->handshake.pending();
        if (exchange->handshake.need() == securesocket::TlsHandshake::Need::refused && !alert.empty())
            connection.writeAvailable(alert.data(), alert.size());
    } catch (const SocketException&) {
        // The client has gone: it needs no alert.
    }
    if (!*exchange->refusalCounted) failures.failed(cause);
    loop.cancel(exchange->deadline);
    loop.forget(connection.getSocket());
    closeQuietly(connection);
    const SourceKey source = exchange->source;
    pendingTls.erase(exchange);
    released(source);
}
