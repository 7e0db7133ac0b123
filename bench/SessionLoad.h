// SPDX-License-Identifier: MIT
// The loop of the load generators: several client threads running one whole
// session after another until a fixed time is up, the sessions that end
// after a warm-up counted.
#pragma once

#include <functional>

namespace bench {

// No wait of a session may outlast this, so a stuck server ends the run.
constexpr int kWaitLimitSeconds = 10;

// Bounds every read and write on the descriptor by kWaitLimitSeconds.
void boundWaits(int descriptor);

struct LoadResult {
    long sessions = 0;  // completed within the counted interval
    long failures = 0;  // over the whole run, warm-up included
    double rate = 0;    // sessions a second
};

// session runs one session and says whether it completed; it is called from
// clients threads at once.
LoadResult runSessionLoad(int clients, double seconds, double warmupSeconds,
                          const std::function<bool()>& session);

}  // namespace bench
