// SPDX-License-Identifier: MIT
// The server's life in one place: start-up, one loop on the main thread
// that accepts connections and drives every unfinished key exchange side by
// side from the readiness of its connection, the five session slots, and the
// shutdown. Each exchange is a ServerHandshake with a deadline 10 s after its
// accept; none waits for another. A finished exchange becomes a session on a
// worker thread of its own as soon as a slot is free, in the order the
// exchanges finished.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "Config.h"
#include "CryptoPool.h"
#include "EventLoop.h"
#include "PostgresReplayStore.h"
#include "RefusalBurst.h"
#include "ReplayRecord.h"
#include "ServerHandshake.h"
#include "SpareConnections.h"
#include "StartupBounds.h"
#include "TCPSocket.h"
#include "WorkerPool.h"
#include "WorkerRegistry.h"

class TCPServer {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kMaxSessions = 5;

    TCPServer();
    ~TCPServer();
    TCPServer(const TCPServer&) = delete;
    TCPServer& operator=(const TCPServer&) = delete;

    // Loads or creates the key pair and its replay record, listens on
    // address:port and serves clients until stop, within the bounds of
    // settings. A failure of the key files or the record, or to create, bind
    // or listen, is thrown to the caller; a stop during the start ends it as
    // any stop does.
    void run(const std::string& address, int port, const ServerSettings& settings);
    // Safe from any thread and from a signal handler, at any moment and as
    // often as it comes: sets a flag and wakes the loop, whose wait it cuts
    // short wherever it is, and gives up any wait for a file lock. Before
    // run, run then serves no pass.
    static void stop();
    // Before run: the replay store at this libpq URI takes the place of the
    // record in bin/. Throws ReplayStoreRefused for a URI it cannot take.
    void useReplayStore(std::string uri);
    // True while the server refuses every new connection because its replay
    // store is unreachable: for the loop's own handlers, an agent check say.
    bool replayStoreAway() const { return replayStore && !replayStore->available(); }
    // Worker threads not yet ended; the process must not run its static
    // destructors under them.
    int threadsAlive() const { return sessions->threadsAlive(); }
    // For the loop's own thread, to say that the server turns every new
    // client away for now: the agent check then says "drain", so that the
    // balancer sends it none.
    void setRefusingEveryone(bool refusing) { refusingEveryone = refusing; }
    // Either cause: the flag, or the replay store out of reach.
    bool isRefusingEveryone() const { return refusingEveryone || replayStoreAway(); }

private:
    struct PendingExchange {
        PendingExchange(std::unique_ptr<TCPSocket> connection, std::uint32_t source,
                        Clock::time_point deadline, std::string_view ownKeyFrame,
                        CryptoPP::RandomNumberGenerator& rng);
        std::unique_ptr<TCPSocket> connection;
        std::uint32_t source;
        Clock::time_point deadline;
        securesocket::ServerHandshake handshake;
        // Set while its peer key or its block is on the crypto threads.
        std::uint64_t cryptoTicket = 0;
        // Its block found the replay record's lock busy: it waits, its
        // connection still watched, for the next try.
        bool waitsForRecord = false;
        // The store's answer for its block, watched by the loop until it
        // is in.
        std::shared_ptr<PostgresReplayStore::Admission> admission;
    };
    using Pending = std::list<PendingExchange>::iterator;
    struct FinishedExchange {
        std::unique_ptr<TCPSocket> connection;
        std::uint32_t source;
    };

    void openListener(const std::string& address, int port);
    void openAgentListener(const std::string& address, int port);
    // One agent check per call, so that the loop looks at the stop flag
    // between them.
    void answerAgentCheck(bool draining);
    void answerQueuedAgentChecks();
    bool interruptSeen();
    int placesFor(std::uint32_t source) const;
    void serve();
    Clock::time_point nextWake();
    void updateListening();
    void pauseAccepting(Clock::time_point now);

    // The listener's side.
    void acceptReady();
    bool acceptOne();
    void acceptFailed(const std::string& failure, bool shortage);
    void admit(std::unique_ptr<TCPSocket> connection);

    // One exchange's side.
    void advance(Pending exchange);
    bool step(Pending exchange);
    void startPeerKeyWork(Pending exchange);
    void startUnwrap(Pending exchange);
    std::uint64_t ticketFor(Pending exchange);
    void cryptoResultsReady();
    void takeResult(Pending exchange, CryptoPool::Result& result);
    bool moveBytes(PendingExchange& exchange);
    void finish(Pending exchange);
    void fail(Pending exchange);
    void expireExchanges(Clock::time_point now);
    void cutOffEveryExchange();

    // The replay check, which never waits on the loop thread.
    void openReplayRecord();
    bool refusedForReplayStore(TCPSocket& connection);
    bool checkSessionKeyBlock(Pending exchange);
    bool checkWithStore(Pending exchange);
    void forgetAdmission(PendingExchange& exchange);
    void waitForRecord(Pending exchange);
    void stopWaitingForRecord(Pending exchange);
    void retryRecordWaiters(Clock::time_point now);
    std::vector<RefusalBurst*> bursts();

    // The session slots.
    void sessionEnded();
    void startWaitingSessions();
    bool startSession(std::unique_ptr<TCPSocket> connection, std::uint32_t source);
    void passAfterExchange();

    ServerSettings settings;
    TCPSocket listener;
    // Not open without an agent-port.
    TCPSocket agentListener;
    // The session-key blocks accepted under the listener's key pair.
    ReplayRecord replayRecord;
    ReplayRefusals replayRefusals;
    // The exchanges waiting for the record's lock, tried again together.
    std::vector<Pending> recordWaiters;
    Clock::time_point recordRetryAt{};
    // In the record's place when set: the store that servers on several
    // machines share.
    std::string replayStoreUri;
    std::unique_ptr<PostgresReplayStore> replayStore;
    RefusalBurst storeRefusals{"replay store unreachable"};
    std::shared_ptr<WorkerRegistry> sessions;
    EventLoop loop;
    // The own public-key message, rendered once for every exchange.
    std::string ownKeyFrame;
    // The loop thread's own: every exchange draws from it.
    CryptoPP::AutoSeededRandomPool rng;
    std::minstd_rand dropDraws;
    StartupBounds bounds{StartupLimits{}, ServerSettings().perSourceStartups};
    RefusalBurst tooMany{"too many unfinished key exchanges"};
    RefusalBurst tooManyFromSource{"too many unfinished key exchanges from one address"};
    std::list<PendingExchange> pending;  // in accept order, so by deadline too
    std::deque<FinishedExchange> finished;
    std::unique_ptr<CryptoPool> crypto;
    std::unique_ptr<WorkerPool> workers;
    std::unique_ptr<SpareConnections> spares;
    std::unordered_map<std::uint64_t, Pending> cryptoJobs;
    std::uint64_t lastCryptoTicket = 0;
    int nextWorkerId = 0;
    bool listening = false;
    bool refusingEveryone = false;
    bool sawInterrupt = false;
    // Set when "Server sleeping" has been said: the pass line follows once a
    // slot frees.
    bool passOwed = false;
    Clock::time_point pausedUntil{};
    std::string previousAcceptFailure;
};

// Called for SIGINT: prints "TCP: Exiting!" and stops the server.
void onInterrupt(int signalNumber);
