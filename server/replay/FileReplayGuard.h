// SPDX-License-Identifier: MIT
// The replay record in bin/ behind the replay guard. The record answers at
// once, "busy" too while another server holds its lock; a busy block waits
// here, and all that wait are tried again together a moment later, until
// they are decided or their exchange's deadline comes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "RefusalBurst.h"
#include "ReplayGuard.h"
#include "ReplayRecord.h"

class FileReplayGuard : public ReplayGuard {
public:
    // Opens the record of the key pair, with its lines. Throws
    // SocketException when the record cannot be read or set up.
    explicit FileReplayGuard(const ReplayGuardPlace& place);
    ~FileReplayGuard() override;

    bool available() const override { return true; }
    bool refusingEveryone() const override;
    void turnedAway() override {}
    std::unique_ptr<Admission> submit(const std::string& block, std::function<void()> decided) override;
    void finishBursts() override;

private:
    class RecordAdmission;

    Verdict tryAdmit(const std::string& block);
    void waitForLock(RecordAdmission& admission);
    void stopWaiting(const RecordAdmission& admission);
    void retryWaiters();

    EventLoop& loop;
    ReplayRecord record;
    TimedBurst unwritable;
    TimedBurst locked;
    TimedBurst full;
    // In the order they first found the lock busy.
    std::map<std::uint64_t, RecordAdmission*> waiters;
    std::uint64_t lastAdmission = 0;
    EventLoop::TimerId retryTimer = 0;
    // A full record stays full for its key pair; an unwritable one is
    // taken for unwritable for a while after each failure, or until a block
    // is written, and the next client tries again.
    bool isFull = false;
    Clock::time_point lastFailure{};
};
