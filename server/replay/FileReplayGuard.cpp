// SPDX-License-Identifier: MIT
#include "FileReplayGuard.h"

#include <utility>
#include <vector>

#include "Log.h"
#include "RecordTakeOver.h"
#include "ServerFiles.h"

namespace {

// How soon a block that found the lock busy is worth another try.
constexpr std::chrono::milliseconds kBusyRetry{5};
// How long a record that could not take a block counts as refusing every
// client: the balancer is told to drain for that long after each failure.
constexpr std::chrono::seconds kUnwritableDrain{5};

}  // namespace

class FileReplayGuard::RecordAdmission : public ReplayGuard::Admission {
public:
    RecordAdmission(FileReplayGuard& guard, std::uint64_t serial, std::string block,
                    std::function<void()> decided)
        : guard(guard), serial(serial), block(std::move(block)), decided(std::move(decided)) {}
    ~RecordAdmission() override { guard.stopWaiting(*this); }
    Verdict verdict() const override { return answer; }
    void expired(Clock::time_point now) override {
        if (answer == Verdict::pending) guard.locked.refused(now);
    }

    FileReplayGuard& guard;
    const std::uint64_t serial;
    const std::string block;
    const std::function<void()> decided;
    Verdict answer = Verdict::pending;
};

FileReplayGuard::FileReplayGuard(const ReplayGuardPlace& place)
    : loop(place.loop),
      unwritable(place.loop, std::string("the replay record ") + kReplayRecordFile + " cannot be written"),
      locked(place.loop,
             std::string("the replay record ") + kReplayRecordFile + " is locked by another server"),
      full(place.loop, std::string("the replay record ") + kReplayRecordFile +
                           " is full (replay-record-limit): rotate the key pair, raise replay-record-limit, "
                           "or move clients to TLS (tls-port), which needs no record") {
    recordtakeover::refuseWhereTheRecordIsInAStore(kReplayRecordInStoreFile);
    record.open(
        kReplayRecordFile, place.keyPair,
        static_cast<std::size_t>(place.settings.replayRecordLimit.value_or(ReplayRecord::kDefaultLimit)),
        logLine);
}

FileReplayGuard::~FileReplayGuard() { loop.cancel(retryTimer); }

std::unique_ptr<ReplayGuard::Admission> FileReplayGuard::submit(const std::string& block,
                                                                std::function<void()> decided) {
    auto admission = std::make_unique<RecordAdmission>(*this, ++lastAdmission, block, std::move(decided));
    admission->answer = tryAdmit(block);
    if (admission->answer == Verdict::pending) waitForLock(*admission);
    return admission;
}

bool FileReplayGuard::refusingEveryone() const {
    return isFull || (lastFailure != Clock::time_point{} && Clock::now() - lastFailure < kUnwritableDrain);
}

void FileReplayGuard::finishBursts() {
    for (TimedBurst* burst : {&unwritable, &locked, &full}) burst->finish();
}

// A try that finds the lock free decides at once; one refusal is counted in
// the burst of its cause.
ReplayGuard::Verdict FileReplayGuard::tryAdmit(const std::string& block) {
    switch (record.admit(block)) {
        case ReplayRecord::Admission::admitted:
            lastFailure = {};  // writing works again
            return Verdict::admitted;
        case ReplayRecord::Admission::replayed:
            return Verdict::replayed;
        case ReplayRecord::Admission::full:
            isFull = true;
            full.refused();
            return Verdict::refused;
        case ReplayRecord::Admission::failed:
            lastFailure = Clock::now();
            unwritable.refused();
            return Verdict::refused;
        case ReplayRecord::Admission::busy:
            break;
    }
    return Verdict::pending;
}

void FileReplayGuard::waitForLock(RecordAdmission& admission) {
    waiters.emplace(admission.serial, &admission);
    if (retryTimer == 0) retryTimer = loop.runAt(Clock::now() + kBusyRetry, [this] { retryWaiters(); });
}

void FileReplayGuard::stopWaiting(const RecordAdmission& admission) {
    waiters.erase(admission.serial);
    if (waiters.empty()) {
        loop.cancel(retryTimer);
        retryTimer = 0;
    }
}

// Each decision may end its exchange, and with it admissions of others:
// the waiters are looked up again before each try.
void FileReplayGuard::retryWaiters() {
    retryTimer = 0;
    std::vector<std::uint64_t> serials;
    for (const auto& waiter : waiters) serials.push_back(waiter.first);
    for (const std::uint64_t serial : serials) {
        const auto found = waiters.find(serial);
        if (found == waiters.end()) continue;
        RecordAdmission& admission = *found->second;
        admission.answer = tryAdmit(admission.block);
        if (admission.answer == Verdict::pending) {
            waitForLock(admission);
            continue;
        }
        stopWaiting(admission);
        // A copy: the call may well destroy the admission.
        const std::function<void()> decided = admission.decided;
        decided();
    }
}
