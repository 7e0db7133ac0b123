// SPDX-License-Identifier: MIT
#include "StoreReplayGuard.h"

#include <utility>

#include "Log.h"
#include "RecordTakeOver.h"
#include "ReplayRecord.h"
#include "ServerFiles.h"

namespace {

// Puts a block to the PostgreSQL store and brings the decision back to the event loop. submit()
// ties the caller's callback and the store's answer together in one shared state; the store's
// notification only posts a task, which reads the answer on the loop and then calls back. The
// state refers to the guard, so the guard must outlive it.
PostgresReplayStore::Settings storeSettings(const ReplayGuardPlace& place, std::string uri) {
    PostgresReplayStore::Settings settings;
    settings.uri = std::move(uri);
    settings.keyPair = place.keyPair;
    settings.interruptDescriptor = place.stopDescriptor;
    settings.limit = place.settings.replayRecordLimit.value_or(ReplayRecord::kDefaultLimit);
    return settings;
}

}  // namespace

// The store's answer as the loop sees it: read once, on the loop's thread,
// either when submit returns or when the posted decision comes.
class StoreReplayGuard::StoreAdmission : public ReplayGuard::Admission {
public:
    struct State {
        StoreReplayGuard& guard;
        std::function<void()> decided;
        std::shared_ptr<PostgresReplayStore::Admission> answer;
        Verdict verdict = Verdict::pending;

        // False when it had been read already.
        bool read() {
            // Keeps the caller from being told twice: when submit() has already read the answer,
            // the task posted for it finds the verdict set, gets false and does not call back.
            if (verdict != Verdict::pending) return false;
            switch (answer->verdict()) {
                case PostgresReplayStore::Verdict::pending:
                    return false;
                case PostgresReplayStore::Verdict::admitted:
                    verdict = Verdict::admitted;
                    break;
                case PostgresReplayStore::Verdict::replayed:
                    verdict = Verdict::replayed;
                    break;
                case PostgresReplayStore::Verdict::unavailable:
                    guard.unreachable.refused();
                    verdict = Verdict::refused;
                    break;
                case PostgresReplayStore::Verdict::full:
                    guard.full.refused();
                    verdict = Verdict::refused;
                    break;
            }
            return true;
        }
    };

    explicit StoreAdmission(std::shared_ptr<State> state) : state(std::move(state)) {}
    Verdict verdict() const override { return state->verdict; }
    // A refusal that read() has taken was counted there, so only an answer still pending counts
    // here, as an unreachable store.
    void expired(Clock::time_point now) override {
        if (state->verdict == Verdict::pending) state->guard.unreachable.refused(now);
    }

private:
    std::shared_ptr<State> state;
};

StoreReplayGuard::StoreReplayGuard(const ReplayGuardPlace& place, std::string uri)
    : loop(place.loop),
      unreachable(place.loop, "replay store unreachable"),
      full(place.loop,
           "the replay store holds replay-record-limit rows of the key pair: raise the limit, rotate the key "
           "pair or move clients to TLS"),
      store(storeSettings(place, uri)) {
    recordtakeover::takeRecordsIntoStore(store, uri, kReplayRecordFile, kReplayRecordInStoreFile, logLine);
}

std::unique_ptr<ReplayGuard::Admission> StoreReplayGuard::submit(const std::string& block,
                                                                 std::function<void()> decided) {
    // The answer is null until store.submit() returns. The notification may come from a connection
    // thread before that, so it posts instead of reading: the loop's thread is still in this
    // method and can run the task only once the answer is set.
    auto state =
        std::make_shared<StoreAdmission::State>(StoreAdmission::State{*this, std::move(decided), {}});
    const EventLoop::Poster poster = loop.poster();
    // Weak: the store's answer is the state's, and an exchange that has gone
    // takes its state along.
    const std::weak_ptr<StoreAdmission::State> weak = state;
    state->answer = store.submit(block, [poster, weak] {
        poster.post([weak] {
            const std::shared_ptr<StoreAdmission::State> state = weak.lock();
            if (!state || !state->read()) return;
            // A copy: the call may well destroy the admission.
            const std::function<void()> decided = state->decided;
            decided();
        });
    });
    // Takes a decision that is there already; the caller then finds it in the returned admission's
    // verdict, and decided is not called.
    state->read();
    return std::make_unique<StoreAdmission>(state);
}
