// SPDX-License-Identifier: MIT
// Matches the server's console lines against several expected sequences at
// once: the lines of concurrent sessions interleave, but each session's lines
// keep their order.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// One expected console line: its exact text, or kAnyFailureMessage. A worker
// written as loglines::Worker::nth(k) is the k-th after the first worker.
using LinePattern = std::string;

// Any message a failure may print in this system's style, but none of the
// lines that have their own place in a session's log.
inline const LinePattern kAnyFailureMessage = "<any failure message>";

class InterleavedLog {
public:
    // Lines matching one of ignorable may appear anywhere, any number of times;
    // so may the "Threads freed" line of every pass of the accept loop.
    InterleavedLog(const std::vector<std::vector<LinePattern>>& sequences, int firstWorker,
                   std::vector<LinePattern> ignorable = {});
    // Feeds one line. False (and why()) when no sequence can take it.
    bool take(const std::string& line);
    // True once every sequence has been matched to its end.
    bool complete() const;
    std::string why() const { return problem; }

private:
    std::vector<std::vector<LinePattern>> sequences;
    std::vector<LinePattern> ignorable;
    std::vector<std::vector<std::size_t>> states;
    std::string problem;
};

}  // namespace testsupport
