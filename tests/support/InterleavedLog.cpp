// SPDX-License-Identifier: MIT
#include "InterleavedLog.h"

#include <set>
#include <sstream>

#include "LogLines.h"

namespace testsupport {

namespace {

// The wildcard is recognised by its own text; every other pattern must equal the whole line.
bool matches(const LinePattern& pattern, const std::string& line) {
    return pattern == kAnyFailureMessage ? loglines::mayBeFailureMessage(line) : line == pattern;
}

}  // namespace

InterleavedLog::InterleavedLog(const std::vector<std::vector<LinePattern>>& expected, int firstWorker,
                               std::vector<LinePattern> ignore) {
    for (const auto& sequence : expected) {
        sequences.emplace_back();
        for (const auto& pattern : sequence)
            sequences.back().push_back(loglines::withWorkerIds(pattern, firstWorker));
    }
    for (const auto& pattern : ignore) ignorable.push_back(loglines::withWorkerIds(pattern, firstWorker));
    // A state holds one position per sequence, the index of the line it expects next. Matching
    // starts from a single state with every position at 0.
    states.push_back(std::vector<std::size_t>(sequences.size(), 0));
}

// Follows every possible assignment of lines to sequences at once. With sequences A, B and A, C,
// the line A leaves the states (1,0) and (0,1); a following C fits only the second, which becomes
// (0,2).
bool InterleavedLog::take(const std::string& line) {
    // A burst of failed exchanges ends a quiet second after its last one,
    // wherever the log is by then.
    if (loglines::isThreadsFreed(line) || loglines::isBurstLine(line)) return true;
    // Ignorable lines are consumed here, before the sequences are tried, so such a line never
    // advances a sequence that also expects it.
    for (const auto& pattern : ignorable)
        if (matches(pattern, line)) return true;
    // A set, because different orders can lead to the same positions, which need following only
    // once.
    std::set<std::vector<std::size_t>> next;
    for (const auto& state : states)
        for (std::size_t s = 0; s < sequences.size(); ++s)
            if (state[s] < sequences[s].size() && matches(sequences[s][state[s]], line)) {
                auto advanced = state;
                ++advanced[s];
                next.insert(advanced);
            }
    // The states are left as they were, so the message can list what each one was waiting for.
    if (next.empty()) {
        std::ostringstream text;
        text << "unexpected line \"" << line << "\"; expected next one of:";
        for (const auto& state : states)
            for (std::size_t s = 0; s < sequences.size(); ++s)
                if (state[s] < sequences[s].size()) text << " [" << sequences[s][state[s]] << "]";
        problem = text.str();
        return false;
    }
    states.assign(next.begin(), next.end());
    return true;
}

// One finished state is enough: it is a full assignment of the lines seen so far.
bool InterleavedLog::complete() const {
    for (const auto& state : states) {
        bool done = true;
        for (std::size_t s = 0; s < sequences.size(); ++s) done = done && state[s] == sequences[s].size();
        if (done) return true;
    }
    return false;
}

}  // namespace testsupport
