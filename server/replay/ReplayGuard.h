// SPDX-License-Identifier: MIT
// The check that refuses a session-key block seen before under the server's
// key pair, whichever engine keeps the blocks: the record in bin/, the
// PostgreSQL store that servers on several machines share, or one a test
// brings. The exchanges submit a block and get an admission that is decided
// at once or later; a later decision reaches the loop's thread as posted
// work, the same way for every engine. Each engine counts its own refusals
// (its bursts); the replayed block's line is the exchanges' own, the same for
// all of them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "Config.h"
#include "EventLoop.h"

class ReplayGuard {
public:
    using Clock = std::chrono::steady_clock;
    enum class Verdict {
        pending,
        admitted,  // new, and kept before the session starts
        replayed,  // seen before: the exchanges log the line that says so
        refused,   // not decided (a full or unwritable record, a store away), counted by the engine
    };

    // One block's answer. For the loop's thread only.
    class Admission {
    public:
        virtual ~Admission() = default;
        virtual Verdict verdict() const = 0;
        // The exchange's deadline came while the verdict was pending; the
        // admission is destroyed right after.
        virtual void expired(Clock::time_point now) = 0;
    };

    virtual ~ReplayGuard() = default;

    // False while no block can be admitted at all: new clients are then let
    // go before the server spends its public key and an RSA decryption.
    virtual bool available() const = 0;
    // True while every new client of the fixed wire would be refused for a
    // known cause (a full or unwritable record, a store out of reach): the
    // balancer's agent check is then told to drain.
    virtual bool refusingEveryone() const { return !available(); }
    // A client let go because the guard is not available.
    virtual void turnedAway() = 0;
    // decided runs on the loop's thread once a pending verdict is in, and
    // never after the admission is destroyed; a verdict decided at once
    // calls nothing.
    virtual std::unique_ptr<Admission> submit(const std::string& block, std::function<void()> decided) = 0;
    // The server stops: each open burst ends with its count.
    virtual void finishBursts() = 0;
};

// What an engine is made with, once the server has its key pair.
struct ReplayGuardPlace {
    EventLoop& loop;
    // The fingerprint of the key pair whose blocks these are.
    std::string keyPair;
    const ServerSettings& settings;
    // Readable once the server is asked to stop, for an engine that waits
    // at its start.
    int stopDescriptor;
};
// Makes the guard; its failure to start is thrown to the server's caller.
using ReplayGuardMaker = std::function<std::unique_ptr<ReplayGuard>(const ReplayGuardPlace&)>;

// The one place where the engine is chosen: the store when the settings name
// one (its URI checked now, so that a bad one is refused before the key
// pair is touched), otherwise the record in bin/.
ReplayGuardMaker chooseReplayGuard(const ServerSettings& settings);
