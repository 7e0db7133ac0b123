// SPDX-License-Identifier: MIT
// The PostgreSQL store behind the replay guard. Its connection threads
// decide; the decision is posted to the loop, which alone reads it and
// counts its refusals. While no connection is up the store is not
// available, and new clients are let go at once.
#pragma once

#include <memory>
#include <string>

#include "PostgresReplayStore.h"
#include "RefusalBurst.h"
#include "ReplayGuard.h"

class StoreReplayGuard : public ReplayGuard {
public:
    // Connects once; throws ReplayStoreRefused as the store does.
    StoreReplayGuard(const ReplayGuardPlace& place, std::string uri);

    bool available() const override { return store.available(); }
    void turnedAway() override { unreachable.refused(); }
    std::unique_ptr<Admission> submit(const std::string& block, std::function<void()> decided) override;
    void finishBursts() override { unreachable.finish(); }

private:
    class StoreAdmission;

    EventLoop& loop;
    TimedBurst unreachable;
    // Last: its threads stop before the burst they may be counted in goes.
    PostgresReplayStore store;
};
