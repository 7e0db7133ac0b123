// SPDX-License-Identifier: MIT
#include "StartupBounds.h"

// Keeps the total and the per-source counts in step: either admission raises both, release lowers
// both, and a refusal changes neither.
StartupBounds::StartupBounds(StartupLimits limits, int perSource) : limits(limits), perSource(perSource) {}

int StartupBounds::dropPercent() const {
    if (total < limits.start) return 0;
    if (total >= limits.full) return 100;
    const int span = limits.full - limits.start;
    // The checks above leave start <= total < full, so span is never zero. With start 10, full 100
    // and rate 30, a total of 55 gives 30 + 70 * 45 / 90 = 65.
    return limits.rate + (100 - limits.rate) * (total - limits.start) / span;
}

StartupBounds::Verdict StartupBounds::admit(SourceKey source, int draw) {
    auto found = fromSource.find(source);
    if (perSource > 0 && found != fromSource.end() && found->second >= perSource)
        return Verdict::tooManyFromSource;
    if (draw < dropPercent()) return Verdict::tooMany;
    ++fromSource[source];
    ++total;
    return Verdict::admitted;
}

bool StartupBounds::admitWaiting(SourceKey source) {
    if (perSource > 0 && unfinishedFrom(source) >= perSource) return false;
    ++fromSource[source];
    ++total;
    return true;
}

void StartupBounds::release(SourceKey source) {
    auto found = fromSource.find(source);
    if (found == fromSource.end()) return;
    --total;
    // Dropping a source at zero keeps the map from growing with every address ever seen.
    if (--found->second == 0) fromSource.erase(found);
}

int StartupBounds::unfinishedFrom(SourceKey source) const {
    auto found = fromSource.find(source);
    return found == fromSource.end() ? 0 : found->second;
}
