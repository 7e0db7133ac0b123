// SPDX-License-Identifier: MIT
// The command line of both programs, parsed with getopt_long: -h/--help and
// -V/--version answer and end the program, --dir DIR enters the directory
// that holds bin/, --fingerprint and each program's own options and operands
// are handed to the program. A mistake is one line naming the offending
// argument, then the usage line, on standard error, with status 2. None of
// it reads a file or opens a connection.
#pragma once

#include <map>
#include <string>
#include <variant>
#include <vector>

// An option of one program beyond those both have.
struct ProgramOption {
    const char* name;      // the long name, without "--"
    const char* argument;  // its argument's name in the help ("MB"), or nullptr: it takes none
    const char* help;      // its lines
    char shortName = 0;    // its one-letter name ('q' for -q), or 0: none
};

struct ProgramDescription {
    const char* name;         // the name in the usage when argv[0] has none
    const char* summary;      // what the program does, in a few lines
    const char* fingerprint;  // what --fingerprint does, for the help
    const char* dir;          // what --dir DIR holds, for the help
    std::vector<ProgramOption> options;
    const char* operands = "";  // their synopsis ("[HOST [PORT]]"), empty when it takes none
    std::size_t maxOperands = 0;
};

struct CommandLine {
    bool fingerprint = false;
    // The --dir argument as given, empty without one.
    std::string dir;
    // The program's own options that were given, by name; a flag's value is
    // empty. A repeated option keeps its last value.
    std::map<std::string, std::string> options;
    std::vector<std::string> operands;

    bool has(const std::string& option) const { return options.count(option) != 0; }
};

constexpr int kUsageError = 2;

// Parses argv (setting the program's name for cause lines first) and enters
// the --dir directory. Either the command line to run with, or the exit
// status with which the program ends at once.
std::variant<CommandLine, int> parseCommandLine(int argc, char** argv, const ProgramDescription& program);

// For an argument the program itself finds wrong: "<name>: <problem>" and
// the usage line on standard error. Returns kUsageError.
int usageError(const ProgramDescription& program, const std::string& problem);
