// SPDX-License-Identifier: MIT
// Exchanges that end without a session, each cause counted in a burst of
// its own: a line when refusals of the cause begin and one with their count
// when they end, never a line per connection, so that no stranger can fill
// the log at the rate it can open connections. The first refusal of a burst
// by the allow-list or the replay record also names its client, as a
// single refusal always has.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "EventLoop.h"
#include "RefusalBurst.h"

class FailedExchanges {
public:
    enum class Cause {
        clientLeft,
        deadline,
        broken,
        blockDoesNotUnwrap,
        notWatched,
        unlisted,
        replayed,
        count
    };

    explicit FailedExchanges(EventLoop& loop);

    void failed(Cause cause);
    // reason is what the allow-list said, after the fingerprint.
    void refusedUnlisted(const std::string& fingerprint, const std::string& reason);
    void refusedReplay(const std::string& fingerprint);
    void finish();

private:
    std::array<std::unique_ptr<TimedBurst>, static_cast<std::size_t>(Cause::count)> bursts;
};
