// SPDX-License-Identifier: MIT
// The command line of both programs. Without arguments a program runs as
// usual. --help and --version print their answer and end it; --fingerprint is
// handed to the program; anything else is a usage error. Apart from
// --fingerprint, none of them reads a file or opens a connection.
#pragma once

#include <optional>

struct ProgramDescription {
    const char* name;         // the name in the usage when argv[0] has none
    const char* summary;      // what the program does, in a few lines
    const char* fingerprint;  // what --fingerprint prints, for the usage
};

// Prints the fingerprint of the program's own public key; returns the exit
// status.
using FingerprintPrinter = int (*)();

constexpr int kUsageError = 2;

// Nothing when the program is to run as usual; otherwise the exit status with
// which it ends at once.
std::optional<int> handleCommandLine(int argc, char** argv, const ProgramDescription& program,
                                     FingerprintPrinter printFingerprint);
