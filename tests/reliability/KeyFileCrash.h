// SPDX-License-Identifier: MIT
// Kills the real server with SIGKILL while it sets up its key files, and
// judges what each kill left behind: no key files, or a pair that loads and
// matches, with the private key never seen with a mode other than 0600.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "PeerStages.h"

namespace reliability {

// When a start is killed: after a delay, or the moment a file first shows up
// in bin/ (then after a few more microseconds).
struct KillMoment {
    std::chrono::microseconds delay{0};
    std::string trigger;  // a file name in bin/, or empty for a plain delay
    std::string describe() const;
};

struct CrashPlan {
    std::vector<KillMoment> moments;
    // Appends the given moments, rounds times over.
    void add(const std::vector<KillMoment>& more, int rounds = 1);
    // Key files placed in bin/ before each start, by name, with their bytes.
    std::map<std::string, std::string> seedFiles;
    // Start the server again after every kill and have it serve a client.
    bool restartAfterEachKill = true;
};

struct CrashFigures {
    int kills = 0;
    std::map<std::string, int> states;  // what the kills left, by kind
    long modeChecks = 0;                // stat calls on the private key's files
    int modeViolations = 0;
    int restartsServed = 0;
    std::vector<std::string> problems;  // one line per kill that went wrong
    std::string summary() const;
};

// The time from spawning the server to its listening line on a first start,
// the median of a few starts, printed for the record; 0 if it never came up.
std::chrono::microseconds measureFirstStart(int starts);
// A first start's time from spawning to the listening line in wall time,
// and in CPU time, which what else the machine runs does not stretch; the
// medians of a few starts, printed for the record, 0 if it never came up.
struct StartTimes {
    std::chrono::microseconds wall{0};
    std::chrono::microseconds cpu{0};
};
StartTimes measureFirstStartTimes(int starts);

// Evenly spaced delays from 0 to through, steps of them.
std::vector<KillMoment> delaySweep(std::chrono::microseconds through, int steps);
// Kills the moment each of the key files (and their temporaries) appears,
// and after each of the extra delays.
std::vector<KillMoment> fileTriggers(const std::vector<std::chrono::microseconds>& extraDelays);

CrashFigures runCrashPlan(const CrashPlan& plan);

// Two programs of one kind started at the same moment, in two working
// directories whose bin/ is one directory, round after round: in every other
// round bin/ starts out holding an unusable pair instead of nothing.
enum class Program { server, client };

struct TogetherFigures {
    int starts = 0;
    int served = 0;                     // starts that then served, or were served, a session
    std::map<std::string, int> states;  // what each round left in bin/, by kind
    std::vector<std::string> problems;  // one line per round that went wrong
    std::string summary() const;
};

TogetherFigures startTogether(Program program, int rounds);
// Prints the figures of a run and fails the test for each round that went wrong.
void expectOnePairShared(const std::string& what, const TogetherFigures& figures);
// Prints the figures of a run and fails the test for each kill that went
// wrong and for every wrong mode seen.
void expectCrashSafe(const std::string& what, const CrashFigures& figures);

}  // namespace reliability
