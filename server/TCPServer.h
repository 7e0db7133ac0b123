// SPDX-License-Identifier: MIT
// The server's main thread: start-up, the accept loop with its key exchanges,
// and the registry of worker threads that bounds the server to five sessions.
#pragma once

#include <pthread.h>

#include <atomic>
#include <list>
#include <memory>
#include <string>

#include "PostgresReplayStore.h"
#include "RefusalBurst.h"
#include "ReplayRecord.h"
#include "TCPSocket.h"
#include "WorkerRegistry.h"

struct WorkerContext;

class TCPServer {
public:
    TCPServer();
    // Destroys listener without closing it; run has closed it already.
    ~TCPServer();
    TCPServer(const TCPServer&) = delete;
    TCPServer& operator=(const TCPServer&) = delete;

    // Loads or creates the key pair, listens on address:port and serves
    // clients until stop. A failure of the key files, or to create, bind or
    // listen, is thrown to the caller.
    void run(std::string address, int port);
    // Before run: the replay store at this libpq URI takes the place of the
    // record in bin/. Throws ReplayStoreRefused for a URI it cannot take.
    void useReplayStore(std::string uri);
    // Safe to call from any thread and from a signal handler, at any moment,
    // as often as it comes. It touches no server object, only state that
    // lasts as long as the process: there is one server per process.
    static void stop();
    // Frees every handle in threads, empties it and prints the count.
    // The caller holds the registry mutex.
    void releaseThreads(std::list<pthread_t*>& threads);

    // For finishWorker, forwarded to the registry; the caller holds the
    // registry mutex.
    int getActiveWorkers() const;
    void setActiveWorkers(int count);
    std::list<pthread_t*>& getRunningThreads();
    std::list<pthread_t*>& getStoppedThreads();

private:
    void openListener(const std::string& address, int port);
    void acceptClients();
    bool waitForFreeSlot();
    std::unique_ptr<TCPSocket> acceptNext();
    void openReplayRecord();
    bool refusedForReplayStore(TCPSocket& connection);
    bool admitBlock(const TCPSocket& connection);
    bool exchangeKeys(TCPSocket& connection);
    void startWorker(TCPSocket* connection);
    void undoWorkerStart(WorkerContext* context);
    void closeRegistry();
    void closeListener();

    WorkerRegistry& registry;
    int nextWorkerId;
    TCPSocket listener;
    // The session-key blocks accepted under the listener's key pair.
    ReplayRecord replayRecord;
    // In its place when set: the store that servers on several machines share.
    std::string replayStoreUri;
    std::unique_ptr<PostgresReplayStore> replayStore;
    RefusalBurst storeRefusals{"replay store unreachable"};
};

// Everything a worker thread gets from the accept loop. The worker owns the
// context and the connection from its start and deletes both at its end.
struct WorkerContext {
    pthread_mutex_t* mutex;
    pthread_cond_t* condition;
    pthread_t* threadHandle;
    TCPSocket* connection;
    TCPServer* owner;
    int workerId;
};

// The one server of the process, for the interrupt handling.
extern std::atomic<TCPServer*> serverInstance;

// Called for SIGINT: stops the server while serverInstance is set, and only
// prints its line otherwise. Async-signal-safe.
void onInterrupt(int signalNumber);
// Ends the process's interest in serverInstance before main destroys it;
// interrupts that come later only print their line.
void forgetServerInstance();
