// SPDX-License-Identifier: MIT
// The PostgreSQL store behind the replay guard. Its connection threads
// decide; the decision is posted to the loop, which alone reads it and
// counts its refusals. While the store cannot admit (no connection up, no
// answer in time, a check failed) it is not available, and new clients are
// let go at once. The first start with the store takes the file records of
// bin/ into it.
#pragma once

#include <memory>
#include <string>

#include "PostgresReplayStore.h"
#include "RefusalBurst.h"
#include "ReplayGuard.h"

class StoreReplayGuard : public ReplayGuard {
public:
    // Connects once and takes in the file records; throws
    // ReplayStoreRefused as the store does, SocketException for a record
    // that cannot be read.
    StoreReplayGuard(const ReplayGuardPlace& place, std::string uri);

    bool available() const override { return store.available(); }
    bool refusingEveryone() const override { return !store.available() || store.full(); }
    void turnedAway() override { unreachable.refused(); }
    std::unique_ptr<Admission> submit(const std::string& block, std::function<void()> decided) override;
    void finishBursts() override {
        unreachable.finish();
        full.finish();
    }

private:
    class StoreAdmission;

    EventLoop& loop;
    TimedBurst unreachable;
    TimedBurst full;
    // Last: its threads stop before the burst they may be counted in goes.
    PostgresReplayStore store;
};
