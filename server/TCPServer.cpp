// SPDX-License-Identifier: MIT
#include "TCPServer.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <new>

#include "AuthorizedClients.h"
#include "CloseQuietly.h"
#include "KeyExchangeRoles.h"
#include "Log.h"
#include "ServerFiles.h"
#include "Worker.h"

std::atomic<TCPServer*> serverInstance{nullptr};

namespace {

const int kMaxActiveWorkers = 5;
// The library's message for a failed accept, which the loop also uses when
// the new connection cannot even be set up.
const std::string kAcceptFailure = "TCP: Could not accept incoming connection";
// The sleeping accept loop rechecks the stop flag this often: an interrupt
// cannot signal a condition variable.
const long kSleepSliceNanoseconds = 100L * 1000 * 1000;
// After a failed accept that may well fail again at once, so that the loop
// cannot spin a core while, say, descriptors have run out.
const long kAcceptPauseNanoseconds = 100L * 1000 * 1000;
// Far above a synchronous commit, even to a standby on another machine; a
// store that takes longer is as good as unreachable for this client.
const std::chrono::seconds kAdmissionTimeLimit{5};

// What stop touches: lock-free atomics that live as long as the process.
// Shutting a descriptor down wakes an accept or a read blocked on it in
// another thread, where closing it would not; the main thread closes them.
std::atomic<bool> stopRequested{false};
std::atomic<int> listeningDescriptor{-1};
std::atomic<int> exchangingDescriptor{-1};

timespec sleepSliceDeadline() {
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += kSleepSliceNanoseconds;
    if (deadline.tv_nsec >= 1000L * 1000 * 1000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000L * 1000 * 1000;
    }
    return deadline;
}

void shutDownIfOpen(const std::atomic<int>& descriptor) {
    const int fd = descriptor.load();
    if (fd > 0) ::shutdown(fd, SHUT_RDWR);
}

// The system's maximum: a burst of clients then waits in the queue instead
// of being turned away by the kernel. The registry still bounds the sessions.
int systemListenBacklog() {
    std::ifstream limit("/proc/sys/net/core/somaxconn");
    int value = 0;
    if (limit >> value && value > 0) return value;
    return SOMAXCONN;
}

bool isResourceShortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

std::string describeError(int error) {
    char buffer[256];
    return strerror_r(error, buffer, sizeof buffer);
}

void pauseAfterFailedAccept() {
    timespec pause{0, kAcceptPauseNanoseconds};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// The connection in its key exchange, for stop to cut off.
class ExchangeInProgress {
public:
    explicit ExchangeInProgress(int descriptor) { exchangingDescriptor = descriptor; }
    ~ExchangeInProgress() { exchangingDescriptor = -1; }
    ExchangeInProgress(const ExchangeInProgress&) = delete;
    ExchangeInProgress& operator=(const ExchangeInProgress&) = delete;
};

}  // namespace

void onInterrupt(int /*signalNumber*/) {
    if (serverInstance.load() != nullptr)
        TCPServer::stop();
    else
        logLineFromSignal("TCP: Exiting!");
}

void forgetServerInstance() { serverInstance = nullptr; }

TCPServer::TCPServer() : registry(workerRegistry()), nextWorkerId(0) {}

TCPServer::~TCPServer() = default;

int TCPServer::getActiveWorkers() const { return registry.getActiveWorkers(); }
void TCPServer::setActiveWorkers(int count) { registry.setActiveWorkers(count); }
std::list<pthread_t*>& TCPServer::getRunningThreads() { return registry.getRunningThreads(); }
std::list<pthread_t*>& TCPServer::getStoppedThreads() { return registry.getStoppedThreads(); }

void TCPServer::stop() {
    logLineFromSignal("TCP: Exiting!");
    stopRequested = true;
    // The listener stops listening, so an accept that starts later fails as
    // well; the exchange under way fails at its next wait.
    shutDownIfOpen(listeningDescriptor);
    shutDownIfOpen(exchangingDescriptor);
}

void TCPServer::useReplayStore(std::string uri) {
    checkReplayStoreUri(uri);
    replayStoreUri = std::move(uri);
}

void TCPServer::run(std::string address, int port) {
    listener.initKeys(kServerPublicKeyFile, kServerPrivateKeyFile, logLine);
    openReplayRecord();
    // A write to a client that has gone must fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    openListener(address, port);
    acceptClients();
    closeRegistry();
    closeListener();
    replayStore.reset();
}

void TCPServer::openReplayRecord() {
    const std::string keyPair = fingerprintOf(*listener.getPublicKey());
    if (replayStoreUri.empty()) {
        replayRecord.open(kReplayRecordFile, keyPair);
        return;
    }
    PostgresReplayStore::Settings settings;
    settings.uri = replayStoreUri;
    settings.keyPair = keyPair;
    replayStore = std::make_unique<PostgresReplayStore>(std::move(settings));
}

void TCPServer::openListener(const std::string& address, int port) {
    try {
        listener.create();
        listeningDescriptor = listener.getSocket();
        int reuse = 1;
        ::setsockopt(listener.getSocket(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        listener.bind(address, port);
        listener.listen(systemListenBacklog());
    } catch (const SocketException&) {
        closeListener();
        throw;
    }
}

void TCPServer::acceptClients() {
    while (!stopRequested) {
        {
            RegistryLock lock;
            if (!waitForFreeSlot()) break;
            releaseThreads(registry.getStoppedThreads());
        }

        storeRefusals.tick();

        std::unique_ptr<TCPSocket> connection = acceptNext();
        if (!connection) break;  // stop has shut the listener down
        if (refusedForReplayStore(*connection)) continue;

        // Held through the exchange and the start, so a finishing worker
        // waits for this client's registration before it counts itself out.
        RegistryLock lock;
        if (!exchangeKeys(*connection)) {
            closeQuietly(*connection);
            continue;  // a failed exchange is dropped without a word
        }
        startWorker(connection.release());
    }
}

// Sleeps while all five sessions are taken. Returns false when stop came
// first. The caller holds the registry mutex.
bool TCPServer::waitForFreeSlot() {
    bool announce = true;
    while (registry.getActiveWorkers() >= kMaxActiveWorkers && !stopRequested) {
        if (announce) logLine("TCP: Server sleeping");
        const int result = registry.waitUntil(sleepSliceDeadline());
        // A slice that merely ran out is no wake-up worth a line.
        announce = result != ETIMEDOUT;
    }
    return !stopRequested;
}

// The next connection, through every failure that may pass: running out of
// descriptors or memory, a client that left before its turn. Nothing once
// stop has come. A failure is logged once however often it repeats in a row.
std::unique_ptr<TCPSocket> TCPServer::acceptNext() {
    std::string previousFailure;
    while (!stopRequested) {
        std::string failure;
        bool pause = true;
        try {
            // Its random source needs a descriptor of its own for a moment.
            auto connection = std::make_unique<TCPSocket>();
            listener.accept(connection.get());
            return connection;
        } catch (const SocketException& error) {
            const int code = TCPSocket::lastAcceptError();
            if (code == EINTR) continue;
            failure = error.getMessage() + ": " + describeError(code);
            pause = isResourceShortage(code);
        } catch (const std::bad_alloc&) {
            failure = kAcceptFailure + ": Out of memory";
        } catch (const std::exception& error) {
            failure = kAcceptFailure + ": " + error.what();
        }
        if (stopRequested) break;
        if (failure != previousFailure) logLine(failure);
        // The same failure again at once is no passing one: waiting is better
        // than spinning.
        if (pause || failure == previousFailure) pauseAfterFailedAccept();
        previousFailure = failure;
    }
    return nullptr;
}

// Without the store no block can be admitted, so the client is let go before
// the server spends its public key and an RSA decryption on it.
bool TCPServer::refusedForReplayStore(TCPSocket& connection) {
    if (!replayStore || replayStore->available()) return false;
    storeRefusals.refused();
    closeQuietly(connection);
    return true;
}

bool TCPServer::admitBlock(const TCPSocket& connection) {
    if (!replayStore) return admitSessionKeyBlock(replayRecord, connection);
    return admitSessionKeyBlock(*replayStore, connection,
                                PostgresReplayStore::Clock::now() + kAdmissionTimeLimit, storeRefusals,
                                stopRequested);
}

// One deadline for the whole exchange, so that a peer that spaces its bytes
// cannot stretch it; a stop cuts it off at once.
bool TCPServer::exchangeKeys(TCPSocket& connection) {
    ExchangeInProgress inProgress(connection.getSocket());
    if (stopRequested) return false;
    ReadDeadline deadline(connection, TCPSocket::kKeyExchangeTimeLimit);
    try {
        adoptListenerKeys(connection, listener);
        // A server-to-client key shared by all connections would let every
        // client read the replies to every other.
        connection.generateSessionKey();
        PeerChecks checks;
        checks.afterPeerPublicKey = [](TCPSocket& peer) {
            return clientIsAuthorized(kAuthorizedClientsFile, peer);
        };
        checks.afterPeerSessionKey = [this](TCPSocket& peer) { return admitBlock(peer); };
        return exchangeKeysAsServer(connection, checks);
    } catch (...) {
        // Whatever one client sends, it must not end the server.
        return false;
    }
}

// The caller holds the registry mutex.
void TCPServer::startWorker(TCPSocket* connection) {
    WorkerContext* context = nullptr;
    try {
        auto handle = std::make_unique<pthread_t>();
        auto created = std::make_unique<WorkerContext>(WorkerContext{
            registry.mutex(), registry.condition(), handle.get(), connection, this, nextWorkerId});
        registry.getRunningThreads().push_back(handle.get());
        handle.release();
        context = created.release();
    } catch (const std::bad_alloc&) {
        // One client's start must not end the server.
        logLine("TCP: Could not start worker thread");
        closeQuietly(*connection);
        delete connection;
        return;
    }
    ++nextWorkerId;
    pthread_t* handle = context->threadHandle;
    logLine("TCP: Client connected");
    registry.setActiveWorkers(registry.getActiveWorkers() + 1);
    registry.threadStarted();

    // Detached: a finished worker's resources go back at once, and nobody
    // ever waits on a session.
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    int result = pthread_create(handle, &attributes, workerMain, context);
    pthread_attr_destroy(&attributes);
    if (result != 0) undoWorkerStart(context);
}

// A worker that never ran must not hold a slot: five of them would put the
// accept loop to sleep for good. The caller holds the registry mutex.
void TCPServer::undoWorkerStart(WorkerContext* context) {
    logLine("TCP: Could not start worker thread");
    registry.threadEnded();
    registry.setActiveWorkers(registry.getActiveWorkers() - 1);
    registry.getRunningThreads().remove(context->threadHandle);
    delete context->threadHandle;
    closeQuietly(*context->connection);
    delete context->connection;
    delete context;
}

void TCPServer::releaseThreads(std::list<pthread_t*>& threads) {
    int count = 0;
    for (pthread_t*& handle : threads) {
        if (handle) {
            delete handle;  // the storage only: the thread is detached
            handle = nullptr;
        }
        ++count;
    }
    threads.clear();
    logLine("TCP: " + std::to_string(count) + " Threads freed");
}

void TCPServer::closeRegistry() {
    RegistryLock lock;
    logLine("TCP: Running Threads:");
    releaseThreads(registry.getRunningThreads());
    logLine("TCP: Stopped Threads:");
    releaseThreads(registry.getStoppedThreads());
    // Workers still in session hold handles freed just now, and their owner
    // is about to go; from here on they finish without either, and unheard.
    registry.close();
    closeLog();
}

void TCPServer::closeListener() {
    listeningDescriptor = -1;
    closeQuietly(listener);
}
