// SPDX-License-Identifier: MIT
// The bounds on strangers: how many key exchanges may be unfinished at once,
// in all and from one source address. Past max-startups' start mark a new
// connection is dropped with a probability that rises from its rate to 100
// percent at the full mark, so that a flood cannot know the moment at which
// it shuts others out. A connection past its source's bound is the caller's
// to hold until the source has room.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "Config.h"
#include "PeerAddress.h"

class StartupBounds {
public:
    enum class Verdict { admitted, tooManyFromSource, tooMany };

    // perSource 0 bounds nothing per source.
    StartupBounds(StartupLimits limits, int perSource);

    // Counts an exchange from source in when the bounds allow it. draw is a
    // random percentage, 0 to 99, that decides a drop past the start mark.
    Verdict admit(SourceKey source, int draw);
    // Counts in an exchange that waited in its source's line, when the
    // source has room now. It takes the place of one of its source's, so it
    // meets no chance of a drop.
    bool admitWaiting(SourceKey source);
    // The exchange from source has ended, whichever way.
    void release(SourceKey source);
    int unfinished() const { return total; }
    int unfinishedFrom(SourceKey source) const;
    // The chance in percent that a new connection is dropped now.
    int dropPercent() const;

private:
    StartupLimits limits;
    int perSource;
    int total = 0;
    std::unordered_map<SourceKey, int> fromSource;
};
