// SPDX-License-Identifier: MIT
// Figures and per-case lines that the reliability runs print for the record.
#pragma once

#include <string>

namespace reliability {

// Prints one whole line to standard output at once and flushes it.
void printLine(const std::string& line);

// Failures recorded so far in the running test, to tell which case of a
// table added one.
int failuresSoFar();

}  // namespace reliability
