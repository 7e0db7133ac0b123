// SPDX-License-Identifier: MIT
#include "TCPServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <new>

#include "AgentCheck.h"
#include "AuthorizedClients.h"
#include "CloseQuietly.h"
#include "Log.h"
#include "PosixFiles.h"
#include "Readiness.h"
#include "ServerFiles.h"
#include "UsableCores.h"
#include "Worker.h"

namespace {

using Clock = TCPServer::Clock;

// The library's message for a failed accept, which the loop also uses when
// the new connection cannot even be set up.
const std::string kAcceptFailure = "TCP: Could not accept incoming connection";
// After a failure that may well come again at once (descriptors or memory
// run out, a worker thread cannot start), so that the loop cannot spin a core.
constexpr auto kFailurePause = std::chrono::milliseconds(100);
// Connections taken from the listen queue in one turn of the loop, so that
// exchanges under way are served between them.
constexpr int kAcceptsPerTurn = 64;
// Enough made ahead for one turn's accepts.
constexpr std::size_t kSpareConnections = kAcceptsPerTurn;
constexpr std::uint32_t kExchangeEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

// What stop touches: a flag and a descriptor that last as long as the
// process, since an interrupt may come before the server exists or after it.
struct StopRequest {
    // Set the moment the interrupt's thread has the signal, before its line
    // goes out; requested only after, so that the shutdown lines follow it.
    std::atomic<bool> taken{false};
    std::atomic<bool> requested{false};
    int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
};

StopRequest& stopRequest() {
    static StopRequest* const request = new StopRequest();
    return *request;
}

bool stopRequested() { return stopRequest().requested.load(); }

// SIGINT waits, blocked, for the one thread that takes it; one already sent
// means the server is going, even before that thread has said so.
bool interruptOnItsWay() {
    if (stopRequest().taken.load()) return true;
    sigset_t pending;
    return ::sigpending(&pending) == 0 && ::sigismember(&pending, SIGINT) == 1;
}

// The system's maximum: a burst of clients then waits in the queue instead
// of being turned away by the kernel. The bounds still decide who is served.
int systemListenBacklog() {
    std::ifstream limit("/proc/sys/net/core/somaxconn");
    int value = 0;
    if (limit >> value && value > 0) return value;
    return SOMAXCONN;
}

// A few: an exchange's RSA work takes a core for about a tenth of a
// millisecond, and the clients' own and the sessions need cores too.
int cryptoThreads() {
    const unsigned cores = securesocket::cores::usableCores();
    return static_cast<int>(std::clamp(cores / 4, 1u, 4u));
}

bool isResourceShortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

std::string describeError(int error) {
    char buffer[256];
    return strerror_r(error, buffer, sizeof buffer);
}

std::uint32_t sourceAddressOf(const TCPSocket& connection) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(connection.getSocket(), reinterpret_cast<sockaddr*>(&peer), &length) != 0) return 0;
    return peer.sin_addr.s_addr;
}

// A listening socket that the loop drives: it takes what the queue holds,
// then waits for readiness. Closed again when any step fails.
void listenOn(TCPSocket& socket, const std::string& address, int port) {
    try {
        socket.create();
        int reuse = 1;
        ::setsockopt(socket.getSocket(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        socket.bind(address, port);
        socket.listen(systemListenBacklog());
    } catch (const SocketException&) {
        closeQuietly(socket);
        throw;
    }
    ::fcntl(socket.getSocket(), F_SETFL, ::fcntl(socket.getSocket(), F_GETFL) | O_NONBLOCK);
}

}  // namespace

void onInterrupt(int /*signalNumber*/) {
    stopRequest().taken = true;
    logLineFromSignal("TCP: Exiting!");
    TCPServer::stop();
}

void TCPServer::stop() {
    StopRequest& request = stopRequest();
    request.requested = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(request.wakeFd, &one, sizeof one);
    // A start waiting for the lock of the key pair or of the replay record
    // gives up at once.
    securesocket::files::abandonLockWaits();
}

TCPServer::PendingExchange::PendingExchange(std::unique_ptr<TCPSocket> connection, std::uint32_t source,
                                            Clock::time_point deadline, std::string_view ownKeyFrame,
                                            CryptoPP::RandomNumberGenerator& rng)
    : connection(std::move(connection)), source(source), deadline(deadline), handshake(ownKeyFrame, rng) {}

TCPServer::TCPServer()
    : replayRefusals(kReplayRecordFile),
      sessions(std::make_shared<WorkerRegistry>()),
      dropDraws(std::random_device{}()) {
    stopRequest();  // made now, before any interrupt can ask for it
}

TCPServer::~TCPServer() = default;

void TCPServer::run(const std::string& address, int port, const ServerSettings& chosen) {
    settings = chosen;
    bounds = StartupBounds(settings.maxStartups, settings.perSourceStartups);
    try {
        listener.initKeys(kServerPublicKeyFile, kServerPrivateKeyFile, logLine);
        openReplayRecord();
        ownKeyFrame = securesocket::publicKeyFrame(*listener.getPublicKey());
        crypto = std::make_unique<CryptoPool>(*listener.getPrivateKey(), cryptoThreads());
        workers = std::make_unique<WorkerPool>(kMaxSessions);
        spares = std::make_unique<SpareConnections>(kSpareConnections);
    } catch (const SocketException&) {
        if (!stopRequested()) throw;
        sessions->close();
        return;
    }
    // Standard output may be a pipe whose reader has gone: the log's writes
    // must then fail, not end the process. (Writes to a client that has gone
    // fail without a signal.)
    std::signal(SIGPIPE, SIG_IGN);

    openListener(address, port);
    if (settings.agentPort != 0) openAgentListener(address, settings.agentPort);
    announceReady();
    serve();
    answerQueuedAgentChecks();
    cutOffEveryExchange();
    for (RefusalBurst* burst : bursts()) burst->finish();
    sessions->close();
    closeQuietly(listener);
    if (settings.agentPort != 0) closeQuietly(agentListener);
    replayStore.reset();
}

void TCPServer::useReplayStore(std::string uri) {
    checkReplayStoreUri(uri);
    replayStoreUri = std::move(uri);
}

void TCPServer::openReplayRecord() {
    const std::string keyPair = fingerprintOf(*listener.getPublicKey());
    if (replayStoreUri.empty()) {
        replayRecord.open(
            kReplayRecordFile, keyPair,
            static_cast<std::size_t>(settings.replayRecordLimit.value_or(ReplayRecord::kDefaultLimit)),
            logLine);
        return;
    }
    PostgresReplayStore::Settings store;
    store.uri = replayStoreUri;
    store.keyPair = keyPair;
    store.interruptDescriptor = stopRequest().wakeFd;
    replayStore = std::make_unique<PostgresReplayStore>(std::move(store));
}

void TCPServer::openListener(const std::string& address, int port) { listenOn(listener, address, port); }

void TCPServer::openAgentListener(const std::string& address, int port) {
    try {
        listenOn(agentListener, address, port);
    } catch (const SocketException&) {
        closeQuietly(listener);
        throw;
    }
}

void TCPServer::serve() {
    if (stopRequested()) return;
    loop.watch(stopRequest().wakeFd, EPOLLIN, [](std::uint32_t) {});
    loop.watch(sessions->wakeDescriptor(), EPOLLIN, [this](std::uint32_t) { sessionEnded(); });
    loop.watch(crypto->readyDescriptor(), EPOLLIN, [this](std::uint32_t) { cryptoResultsReady(); });
    loop.watch(listener.getSocket(), 0, [this](std::uint32_t) { acceptReady(); });
    if (settings.agentPort != 0)
        loop.watch(agentListener.getSocket(), EPOLLIN,
                   [this](std::uint32_t) { answerAgentCheck(isRefusingEveryone() || interruptSeen()); });
    sessions->logPass();
    updateListening();
    while (!stopRequested()) {
        loop.runOnce(nextWake());
        const Clock::time_point now = Clock::now();
        expireExchanges(now);
        retryRecordWaiters(now);
        for (RefusalBurst* burst : bursts()) burst->tick(now);
        if (pausedUntil != Clock::time_point{} && now >= pausedUntil) {
            pausedUntil = {};
            startWaitingSessions();
        }
        updateListening();
    }
}

Clock::time_point TCPServer::nextWake() {
    Clock::time_point wake = Clock::time_point::max();
    if (!pending.empty()) wake = pending.front().deadline;
    if (pausedUntil != Clock::time_point{}) wake = std::min(wake, pausedUntil);
    if (recordRetryAt != Clock::time_point{}) wake = std::min(wake, recordRetryAt);
    for (const RefusalBurst* burst : bursts())
        if (burst->open()) wake = std::min(wake, burst->endsAt());
    return wake;
}

std::vector<RefusalBurst*> TCPServer::bursts() {
    std::vector<RefusalBurst*> all{&tooMany, &tooManyFromSource, &storeRefusals};
    for (RefusalBurst* burst : replayRefusals.bursts()) all.push_back(burst);
    return all;
}

// New exchanges start only while a slot is free and no pause holds.
void TCPServer::updateListening() {
    const bool wanted = sessions->running() < kMaxSessions && pausedUntil == Clock::time_point{};
    if (wanted == listening) return;
    listening = wanted;
    loop.change(listener.getSocket(), wanted ? std::uint32_t{EPOLLIN} : 0u);
}

void TCPServer::pauseAccepting(Clock::time_point now) {
    pausedUntil = now + kFailurePause;
    updateListening();
}

// ---- The listener ----

void TCPServer::acceptReady() {
    for (int i = 0; i < kAcceptsPerTurn && listening && !stopRequested(); ++i)
        if (!acceptOne()) return;
}

// False once the queue is empty or a failure stopped the turn.
bool TCPServer::acceptOne() {
    std::unique_ptr<TCPSocket> connection;
    try {
        connection = spares->take();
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
        // A failed accept leaves the object fresh: the next accept takes it.
        if (connection) spares->giveBack(std::move(connection));
        if (code == EAGAIN || code == EWOULDBLOCK) return false;
        if (code == EINTR || code == ECONNABORTED) return true;
        acceptFailed(error.getMessage() + ": " + describeError(code), isResourceShortage(code));
    } catch (const std::bad_alloc&) {
        acceptFailed(kAcceptFailure + ": Out of memory", true);
    } catch (const std::exception& error) {
        acceptFailed(kAcceptFailure + ": " + error.what(), false);
    }
    return false;
}

// A failure is logged once however often it repeats in a row; the same
// failure again is no passing one, and waiting is better than spinning.
void TCPServer::acceptFailed(const std::string& failure, bool shortage) {
    if (failure != previousAcceptFailure) logLine(failure);
    if (shortage || failure == previousAcceptFailure) pauseAccepting(Clock::now());
    previousAcceptFailure = failure;
}

void TCPServer::admit(std::unique_ptr<TCPSocket> connection) {
    if (refusedForReplayStore(*connection)) return;
    const std::uint32_t source = sourceAddressOf(*connection);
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
    const int fd = connection->getSocket();
    const Pending exchange =
        pending.emplace(pending.end(), std::move(connection), source,
                        Clock::now() + TCPSocket::kKeyExchangeTimeLimit, ownKeyFrame, rng);
    if (!loop.watch(fd, kExchangeEvents, [this, exchange](std::uint32_t) { advance(exchange); })) {
        fail(exchange);
        return;
    }
    advance(exchange);
}

// ---- The agent check ----

// The line goes out in one send that never waits: it is a few bytes into an
// empty socket buffer. A check that cannot take it is closed all the same.
void TCPServer::answerAgentCheck(bool draining) {
    // Without a random source (no descriptor left) the check waits in the
    // queue, as it does when accept itself finds none.
    std::unique_ptr<TCPSocket> check = newConnection();
    if (!check) return;
    try {
        agentListener.accept(check.get());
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
bool TCPServer::interruptSeen() {
    sawInterrupt = sawInterrupt || stopRequested() || interruptOnItsWay();
    return sawInterrupt;
}

// Checks that came while the loop ended learn that the server is going.
void TCPServer::answerQueuedAgentChecks() {
    if (settings.agentPort == 0) return;
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
        pollfd ready{agentListener.getSocket(), POLLIN, 0};
        if (::poll(&ready, 1, 0) != 1) return;
        answerAgentCheck(true);
    }
}

// What the balancer at source holds here, and the places nobody holds. An
// exchange counts among the unfinished until its session starts.
int TCPServer::placesFor(std::uint32_t source) const {
    const int held = sessions->running() + bounds.unfinished();
    const int heldBySource = sessions->runningFrom(source) + bounds.unfinishedFrom(source);
    return std::max(kMaxSessions - held, 0) + heldBySource;
}

// ---- One exchange ----

// Runs the exchange as far as the bytes at hand take it.
void TCPServer::advance(Pending exchange) {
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
bool TCPServer::step(Pending exchange) {
    using Need = securesocket::ServerHandshake::Need;
    securesocket::ServerHandshake& handshake = exchange->handshake;
    TCPSocket& connection = *exchange->connection;
    switch (handshake.need()) {
        case Need::peerKeyCheck:
            connection.adoptPeerPublicKey(handshake.peerPublicKey());
            if (clientIsAuthorized(kAuthorizedClientsFile, connection))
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

// The RSA work goes to the crypto threads: the peer's key text to be read
// and the own key wrapped under it, then the one private-key operation. The
// exchange waits, reading nothing, until its result comes back.
void TCPServer::startPeerKeyWork(Pending exchange) {
    if (exchange->cryptoTicket != 0) return;
    const securesocket::ServerHandshake& handshake = exchange->handshake;
    crypto->readPeerKey(ticketFor(exchange), handshake.peerKeyText(), handshake.ownSessionKey());
}

void TCPServer::startUnwrap(Pending exchange) {
    if (exchange->cryptoTicket != 0) return;
    crypto->unwrap(ticketFor(exchange), exchange->handshake.peerBlock());
}

std::uint64_t TCPServer::ticketFor(Pending exchange) {
    exchange->cryptoTicket = ++lastCryptoTicket;
    cryptoJobs.emplace(exchange->cryptoTicket, exchange);
    return exchange->cryptoTicket;
}

// Results of exchanges that ended meanwhile (their deadline, a reset) find
// no ticket and are dropped.
void TCPServer::cryptoResultsReady() {
    for (CryptoPool::Result& result : crypto->takeResults()) {
        const auto found = cryptoJobs.find(result.ticket);
        if (found == cryptoJobs.end()) continue;
        const Pending exchange = found->second;
        cryptoJobs.erase(found);
        exchange->cryptoTicket = 0;
        takeResult(exchange, result);
    }
}

void TCPServer::takeResult(Pending exchange, CryptoPool::Result& result) {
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
bool TCPServer::moveBytes(PendingExchange& exchange) {
    securesocket::ServerHandshake& handshake = exchange.handshake;
    TCPSocket& connection = *exchange.connection;
    bool moved = false;
    while (!handshake.pending().empty()) {
        const std::string_view out = handshake.pending();
        const std::size_t sent = connection.writeAvailable(out.data(), out.size());
        if (sent == 0) break;
        handshake.sent(sent);
        moved = true;
    }
    char buffer[1024];
    const std::size_t room = std::min(handshake.wanted(), sizeof buffer);
    if (room == 0) return moved;
    const std::size_t received = connection.readAvailable(buffer, room);
    handshake.feed(buffer, received);
    return moved || received > 0;
}

void TCPServer::finish(Pending exchange) {
    TCPSocket& connection = *exchange->connection;
    loop.forget(connection.getSocket());
    const securesocket::wire::SessionKey& own = exchange->handshake.ownSessionKey();
    connection.adoptKeys(listener.getPublicKey(), listener.getPrivateKey(), own.key, own.iv);
    finished.push_back({std::move(exchange->connection), exchange->source});
    pending.erase(exchange);
    startWaitingSessions();
}

// A failed exchange is dropped without a word.
void TCPServer::fail(Pending exchange) {
    if (exchange->cryptoTicket != 0) cryptoJobs.erase(exchange->cryptoTicket);
    stopWaitingForRecord(exchange);
    forgetAdmission(*exchange);
    loop.forget(exchange->connection->getSocket());
    closeQuietly(*exchange->connection);
    bounds.release(exchange->source);
    pending.erase(exchange);
    passAfterExchange();
}

void TCPServer::expireExchanges(Clock::time_point now) {
    while (!pending.empty() && pending.front().deadline <= now) {
        if (pending.front().waitsForRecord) replayRefusals.locked.refused(now);
        if (pending.front().admission) storeRefusals.refused(now);
        fail(pending.begin());
    }
}

void TCPServer::cutOffEveryExchange() {
    for (PendingExchange& exchange : pending) {
        forgetAdmission(exchange);
        loop.forget(exchange.connection->getSocket());
        closeQuietly(*exchange.connection);
    }
    pending.clear();
    cryptoJobs.clear();
    recordWaiters.clear();
    recordRetryAt = {};
    for (FinishedExchange& waiting : finished) closeQuietly(*waiting.connection);
    finished.clear();
}

// ---- The replay check ----

// While another server holds the record's lock the exchange waits, and the
// loop turns on; a try that finds the lock free decides at once.
bool TCPServer::checkSessionKeyBlock(Pending exchange) {
    if (replayStore) return checkWithStore(exchange);
    switch (admitSessionKeyBlock(replayRecord, *exchange->connection, replayRefusals)) {
        case BlockCheck::admitted:
            stopWaitingForRecord(exchange);
            exchange->handshake.finish();
            return true;
        case BlockCheck::refused:
            stopWaitingForRecord(exchange);
            exchange->handshake.refuse("a session-key block the replay record refused");
            return true;
        case BlockCheck::busy:
            waitForRecord(exchange);
            return false;
    }
    return false;
}

void TCPServer::waitForRecord(Pending exchange) {
    if (!exchange->waitsForRecord) {
        exchange->waitsForRecord = true;
        recordWaiters.push_back(exchange);
    }
    if (recordRetryAt == Clock::time_point{}) recordRetryAt = Clock::now() + ReplayRecord::kBusyRetry;
}

void TCPServer::stopWaitingForRecord(Pending exchange) {
    if (!exchange->waitsForRecord) return;
    exchange->waitsForRecord = false;
    recordWaiters.erase(std::find(recordWaiters.begin(), recordWaiters.end(), exchange));
    if (recordWaiters.empty()) recordRetryAt = {};
}

void TCPServer::retryRecordWaiters(Clock::time_point now) {
    if (recordRetryAt == Clock::time_point{} || now < recordRetryAt) return;
    recordRetryAt = {};
    // Each try may end its exchange or put it back: go through a copy.
    const std::vector<Pending> waiters = recordWaiters;
    for (const Pending exchange : waiters)
        if (exchange->waitsForRecord) advance(exchange);
}

// Without the store no block can be admitted, so the client is let go before
// the server spends its public key and an RSA decryption on it.
bool TCPServer::refusedForReplayStore(TCPSocket& connection) {
    if (!replayStoreAway()) return false;
    storeRefusals.refused();
    closeQuietly(connection);
    return true;
}

// The block goes to the store's connections, and the exchange waits for the
// answer's descriptor; the loop turns on meanwhile.
bool TCPServer::checkWithStore(Pending exchange) {
    using Verdict = PostgresReplayStore::Verdict;
    auto& admission = exchange->admission;
    if (!admission) {
        admission = replayStore->submit(exchange->connection->getPeerSessionKeyBlock());
        if (admission->verdict() == Verdict::pending &&
            !loop.watch(admission->descriptor(), EPOLLIN,
                        [this, exchange](std::uint32_t) { advance(exchange); }))
            throw SocketException("TCP: Could not watch the replay store's answer");
    }
    const Verdict verdict = admission->verdict();
    if (verdict == Verdict::pending) return false;
    forgetAdmission(*exchange);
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
            storeRefusals.refused();
            handshake.refuse("the replay store did not answer");
            break;
    }
    return true;
}

void TCPServer::forgetAdmission(PendingExchange& exchange) {
    if (!exchange.admission) return;
    loop.forget(exchange.admission->descriptor());
    exchange.admission.reset();
}

// ---- The session slots ----

void TCPServer::sessionEnded() {
    sessions->drainWakeUps();
    if (sessions->running() >= kMaxSessions) return;
    if (passOwed) {
        passOwed = false;
        sessions->logPass();
    }
    startWaitingSessions();
    updateListening();
}

// Finished exchanges become sessions in the order they finished, as long
// as slots are free.
void TCPServer::startWaitingSessions() {
    while (!finished.empty() && sessions->running() < kMaxSessions && pausedUntil == Clock::time_point{}) {
        FinishedExchange next = std::move(finished.front());
        finished.pop_front();
        bounds.release(next.source);
        if (!startSession(std::move(next.connection), next.source)) pauseAccepting(Clock::now());
        passAfterExchange();
    }
    updateListening();
}

// "Client connected" once a worker has the session, and before its first
// line: the worker waits for the start lock first.
bool TCPServer::startSession(std::unique_ptr<TCPSocket> connection, std::uint32_t source) {
    auto context = std::make_unique<WorkerContext>(
        WorkerContext{sessions, std::move(connection), nextWorkerId, source, settings.sessionIdleLimit});
    {
        std::lock_guard<std::mutex> gate(sessions->startLock());
        if (workers->start(context)) {
            ++nextWorkerId;
            sessions->sessionStarted(source);
            sessions->threadStarted();
            logLine("TCP: Client connected");
            return true;
        }
    }
    logLine("TCP: Could not start worker thread");
    closeQuietly(*context->connection);
    return false;
}

// Each exchange that ends is one pass of the loop, with its line: the
// sessions freed since the last one, or, with every slot taken, that the
// server sleeps; the pass line then waits until a slot frees.
void TCPServer::passAfterExchange() {
    if (sessions->running() < kMaxSessions) {
        passOwed = false;
        sessions->logPass();
    } else if (!passOwed) {
        logLine("TCP: Server sleeping");
        passOwed = true;
    }
}
