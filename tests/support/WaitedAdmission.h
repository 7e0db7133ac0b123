// SPDX-License-Identifier: MIT
// A PostgreSQL store's admission waited for, as the tests and the benchmark
// wait for it; the server never waits, it is told through the callback.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "PostgresReplayStore.h"

namespace testsupport {

class WaitedAdmission {
public:
    using Verdict = PostgresReplayStore::Verdict;
    using Clock = PostgresReplayStore::Clock;

    // Submits block to store.
    WaitedAdmission(PostgresReplayStore& store, const std::string& block)
        : decided(std::make_shared<Decided>()) {
        admission = store.submit(block, [decided = decided] { decided->tell(); });
    }

    Verdict verdict() const { return admission->verdict(); }
    // The verdict, or unavailable once the deadline has passed first.
    Verdict wait(Clock::time_point deadline) const {
        std::unique_lock<std::mutex> guard(decided->lock);
        decided->changed.wait_until(guard, deadline, [this] { return verdict() != Verdict::pending; });
        const Verdict now = verdict();
        return now == Verdict::pending ? Verdict::unavailable : now;
    }

private:
    // Outlives the admission's callback, which a connection thread may run.
    struct Decided {
        std::mutex lock;
        std::condition_variable changed;
        void tell() {
            { const std::lock_guard<std::mutex> guard(lock); }
            changed.notify_all();
        }
    };

    std::shared_ptr<Decided> decided;
    std::shared_ptr<PostgresReplayStore::Admission> admission;
};

}  // namespace testsupport
