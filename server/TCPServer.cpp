#include "TCPServer.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <memory>
#include <mutex>

#include "AuthorizedClients.h"
#include "Log.h"
#include "ServerFiles.h"
#include "Worker.h"

TCPServer* serverInstance = nullptr;
std::atomic<int> liveWorkerThreads{0};

namespace {

const char* const kPublicKeyFile = "bin/public.key";
const char* const kPrivateKeyFile = "bin/private.key";
const int kListenBacklog = 5;
const int kMaxActiveWorkers = 5;
// The sleeping accept loop rechecks the stop flag this often, in case the
// wake-up of stop came between its check and its wait.
const long kSleepSliceNanoseconds = 100L * 1000 * 1000;

// Static and never destroyed: workers that outlive run still lock, signal
// and read these while the process ends.
pthread_mutex_t registryMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t registryCondition = PTHREAD_COND_INITIALIZER;
bool registryIsClosed = false;  // guarded by registryMutex

// Keeps serverInstance from being destroyed under a running stop.
std::mutex interruptMutex;

class RegistryLock {
public:
    RegistryLock() { pthread_mutex_lock(&registryMutex); }
    ~RegistryLock() { pthread_mutex_unlock(&registryMutex); }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;
};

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

void closeQuietly(TCPSocket& connection) {
    try {
        connection.close();
    } catch (const SocketException&) {
        // Already closed: nothing left to release.
    }
}

}  // namespace

bool registryClosed() { return registryIsClosed; }

void onInterrupt(int /*signalNumber*/) {
    std::lock_guard<std::mutex> guard(interruptMutex);
    if (serverInstance)
        serverInstance->stop();
    else
        logLine("TCP: Exiting!");
}

void forgetServerInstance() {
    std::lock_guard<std::mutex> guard(interruptMutex);
    serverInstance = nullptr;
}

TCPServer::TCPServer() : activeWorkers(0), stopRequested(false), nextWorkerId(0), listeningDescriptor(-1) {}

TCPServer::~TCPServer() = default;

int TCPServer::getActiveWorkers() const { return activeWorkers; }
void TCPServer::setActiveWorkers(int count) { activeWorkers = count; }
std::list<pthread_t*>& TCPServer::getRunningThreads() { return runningThreads; }
std::list<pthread_t*>& TCPServer::getStoppedThreads() { return stoppedThreads; }

void TCPServer::stop() {
    logLine("TCP: Exiting!");
    stopRequested = true;
    // Closing the descriptor would not wake an accept blocked on another
    // thread; shutting it down does, and it stops the socket from listening,
    // so an accept that starts later fails as well. The main thread closes it.
    int descriptor = listeningDescriptor.load();
    if (descriptor > 0) ::shutdown(descriptor, SHUT_RDWR);
    pthread_cond_broadcast(&registryCondition);
}

void TCPServer::run(std::string address, int port) {
    listener.initKeys(kPublicKeyFile, kPrivateKeyFile, logLine);
    replayRecord.open(kReplayRecordFile, fingerprintOf(*listener.getPublicKey()));
    // A write to a client that has gone must fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    if (openListener(address, port) && listenForClients()) {
        acceptClients();
        closeRegistry();
    }
    closeListener();
}

bool TCPServer::openListener(const std::string& address, int port) {
    try {
        listener.create();
        listeningDescriptor = listener.getSocket();
        int reuse = 1;
        ::setsockopt(listener.getSocket(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        listener.bind(address, port);
        return true;
    } catch (const SocketException& error) {
        logLine(error.getMessage());
        return false;
    }
}

bool TCPServer::listenForClients() {
    try {
        listener.listen(kListenBacklog);
        return true;
    } catch (const SocketException& error) {
        logLine(error.getMessage());
        return false;
    }
}

void TCPServer::acceptClients() {
    while (!stopRequested) {
        {
            RegistryLock lock;
            if (!waitForFreeSlot()) break;
            releaseThreads(stoppedThreads);
        }

        auto connection = std::make_unique<TCPSocket>();
        try {
            listener.accept(connection.get());
        } catch (const SocketException&) {
            break;  // the normal end once stop has shut the listener down
        }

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
    while (activeWorkers >= kMaxActiveWorkers && !stopRequested) {
        if (announce) logLine("TCP: Server sleeping");
        timespec deadline = sleepSliceDeadline();
        int result = pthread_cond_timedwait(&registryCondition, &registryMutex, &deadline);
        // A slice that merely ran out is no wake-up worth a line.
        announce = result != ETIMEDOUT;
    }
    return !stopRequested;
}

bool TCPServer::exchangeKeys(TCPSocket& connection) {
    try {
        connection.adoptKeys(listener.getPublicKey(), listener.getPrivateKey(), listener.getSessionKey(),
                             listener.getSessionIV());
        // A server-to-client key shared by all connections would let every
        // client read the replies to every other.
        connection.generateSessionKey();
        if (!connection.sendPublicKey() || !connection.receivePublicKey()) return false;
        if (!clientIsAuthorized(kAuthorizedClientsFile, connection)) return false;
        connection.sendSessionKey();
        connection.receiveSessionKey();
        return admitSessionKeyBlock(replayRecord, connection);
    } catch (...) {
        // Whatever one client sends, it must not end the server.
        return false;
    }
}

// The caller holds the registry mutex.
void TCPServer::startWorker(TCPSocket* connection) {
    auto* handle = new pthread_t();
    auto* context =
        new WorkerContext{&registryMutex, &registryCondition, handle, connection, this, nextWorkerId};
    ++nextWorkerId;
    runningThreads.push_back(handle);
    logLine("TCP: Client connected");
    ++activeWorkers;
    ++liveWorkerThreads;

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
    --liveWorkerThreads;
    --activeWorkers;
    runningThreads.remove(context->threadHandle);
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
    releaseThreads(runningThreads);
    logLine("TCP: Stopped Threads:");
    releaseThreads(stoppedThreads);
    // Workers still in session hold handles freed just now, and their owner
    // is about to go; from here on they finish without either.
    registryIsClosed = true;
}

void TCPServer::closeListener() {
    listeningDescriptor = -1;
    if (listener.getSocket() > 0) closeQuietly(listener);
}
