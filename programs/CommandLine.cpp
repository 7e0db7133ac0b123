// SPDX-License-Identifier: MIT
#include "CommandLine.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "CauseLine.h"
#include "FailureReason.h"
#include "TCPSocket.h"
#include "WriteAll.h"

namespace {

// Exit status when the help or version text could not be written in full.
constexpr int kOutputFailed = 1;
// getopt_long's values for the long options without a short one; a
// program's own options follow them.
enum : int { kHelp = 'h', kVersion = 'V', kDir = 256, kFingerprint, kFirstProgramOption };

// ":hV" and the program's own one-letter names, each with a ':' when it
// takes an argument.
std::string shortOptions(const ProgramDescription& program) {
    // The leading ':' makes getopt_long return ':' for a missing argument instead of '?'.
    // parseCommandLine relies on that to tell the two errors apart.
    std::string letters = ":hV";
    for (const ProgramOption& option : program.options) {
        if (option.shortName == 0) continue;
        letters += option.shortName;
        if (option.argument) letters += ':';
    }
    return letters;
}

// "-q, --quiet" or "    --json": the names of an option as the help lists them.
std::string namesOf(const ProgramOption& option) {
    // Four blanks take the place of "-q, ", so the long names line up.
    const std::string shortName =
        option.shortName != 0 ? std::string("-") + option.shortName + ", " : std::string("    ");
    return shortName + "--" + option.name + (option.argument ? std::string(" ") + option.argument : "");
}

std::string usageLine(const ProgramDescription& program) {
    std::string line = "Usage: " + programName() + " [-h] [-V] [--dir DIR] [--fingerprint]";
    for (const ProgramOption& option : program.options)
        line += std::string(" [--") + option.name +
                (option.argument ? std::string(" ") + option.argument : "") + "]";
    // An empty string stands for a program without operands; the pointer itself must not be null.
    if (*program.operands != '\0') line += std::string(" ") + program.operands;
    return line + "\n";
}

// The option's names, then its help from column 24, each line of the help
// under the first.
std::string optionLine(const std::string& names, const std::string& help) {
    const std::size_t column = 24;
    const std::string indent(column, ' ');
    std::string line = "  " + names;
    // Names that leave at least two blanks before the column share a line with their help. "-h,
    // --help" makes 12 characters with its indent and gets 12 blanks; from 23 characters on, the
    // help starts on the next line.
    line += line.size() < column - 1 ? std::string(column - line.size(), ' ') : "\n" + indent;
    for (const char c : help) line += c == '\n' ? "\n" + indent : std::string(1, c);
    return line + "\n";
}

std::string helpText(const ProgramDescription& program) {
    std::string text = usageLine(program) + program.summary + "\nOptions:\n" +
                       optionLine("-h, --help", "show this help and exit") +
                       optionLine("-V, --version", "show the version and exit") +
                       optionLine("    --dir DIR", program.dir) +
                       optionLine("    --fingerprint", program.fingerprint);
    for (const ProgramOption& option : program.options) text += optionLine(namesOf(option), option.help);
    return text;
}

// Turns printed text into the program's exit status, so that output lost to a closed or full
// destination does not count as success.
int answer(const std::string& text) { return writeAll(STDOUT_FILENO, text) ? 0 : kOutputFailed; }

// Builds getopt_long's table. The entries borrow the name pointers from the program's description,
// which must outlive the table.
std::vector<option> longOptions(const ProgramDescription& program) {
    std::vector<option> options = {{"help", no_argument, nullptr, kHelp},
                                   {"version", no_argument, nullptr, kVersion},
                                   {"dir", required_argument, nullptr, kDir},
                                   {"fingerprint", no_argument, nullptr, kFingerprint}};
    int value = kFirstProgramOption;
    for (const ProgramOption& own : program.options) {
        options.push_back({own.name, own.argument ? required_argument : no_argument, nullptr,
                           own.shortName != 0 ? own.shortName : value});
        // Counts options with a short letter too, so the value minus kFirstProgramOption is the
        // option's index. With kFirstProgramOption at 258, a third option without a letter gets
        // 260 whatever the first two have. Values from 256 up cannot collide with a letter.
        ++value;
    }
    // getopt_long finds the end of the table by this all-zero entry.
    options.push_back({nullptr, 0, nullptr, 0});
    return options;
}

// The option as the user wrote it, for a line that names it.
std::string offendingOption(char** argv, int index, int shortOption) {
    // Short options can share one argument, so for "-xq" the letter has to come from getopt_long.
    // A long option is cut at its '=': "--colour=red" is named "--colour".
    const std::string written = argv[index];
    if (written.rfind("--", 0) != 0) return std::string("-") + static_cast<char>(shortOption);
    return written.substr(0, written.find('='));
}

// For a missing argument getopt_long leaves the option's value in optopt. Looking it up names the
// long form even when the user typed the letter; 256 gives "--dir".
std::string longNameOf(const std::vector<option>& options, int value) {
    for (const option& entry : options)
        if (entry.name != nullptr && entry.val == value) return std::string("--") + entry.name;
    return std::string("-") + static_cast<char>(value);
}

// The program's option that getopt_long's value stands for: its letter, or
// its place after kFirstProgramOption.
const ProgramOption& programOptionOf(const ProgramDescription& program, int value) {
    for (const ProgramOption& option : program.options)
        if (option.shortName != 0 && option.shortName == value) return option;
    // Holds only for values that longOptions handed out: 260 gives index 2, while a foreign value
    // would index outside the list.
    return program.options[static_cast<std::size_t>(value - kFirstProgramOption)];
}

// What the scan collects before anything is acted on, so the order of the options does not matter.
// dir is optional to keep an absent --dir apart from one given an empty argument.
struct Parsed {
    CommandLine line;
    bool help = false;
    bool version = false;
    std::optional<std::string> dir;
};

}  // namespace

// Returns the status for the caller to exit with; it does not end the program itself.
int usageError(const ProgramDescription& program, const std::string& problem) {
    writeAll(STDERR_FILENO, programName() + ": " + problem + "\n" + usageLine(program));
    return kUsageError;
}

// Gives either the command line to run with or the status to exit with at once, after help,
// version or a usage error. A bad option ends the scan where it stands, so it wins even over an
// earlier --help.
std::variant<CommandLine, int> parseCommandLine(int argc, char** argv, const ProgramDescription& program) {
    // Comes first because the usage, help and version texts all contain the name.
    setProgramName(argc > 0 ? argv[0] : nullptr, program.name);
    const std::vector<option> options = longOptions(program);
    const std::string letters = shortOptions(program);
    Parsed parsed;
    // Silences getopt_long's own messages; usageError writes them instead.
    opterr = 0;
    optind = 1;
    for (;;) {
        // getopt_long advances optind only once it has finished an argument. Inside a group such
        // as "-xq" it stays put, and the argument in question is still the one at the old index.
        const int previous = optind;
        const int found = getopt_long(argc, argv, letters.c_str(), options.data(), nullptr);
        if (found == -1) break;
        // The argument getopt_long was looking at: an option that takes
        // none and was given one still ends at its '='.
        const int at = optind > previous ? optind - 1 : previous;
        switch (found) {
            case kHelp:
                parsed.help = true;
                break;
            case kVersion:
                parsed.version = true;
                break;
            case kDir:
                parsed.dir = optarg;
                break;
            case kFingerprint:
                parsed.line.fingerprint = true;
                break;
            case ':':
                return usageError(program, "option '" + longNameOf(options, optopt) + "' needs an argument");
            case '?': {
                // optopt is 0 for a long option that is not in the table, and the letter for an
                // unknown short one.
                const std::string named = offendingOption(argv, at, optopt);
                // A long option that getopt_long knows is refused only for
                // the argument it was given.
                if (optopt != 0 && named.rfind("--", 0) == 0)
                    return usageError(program, "option '" + named + "' takes no argument");
                return usageError(program, "unknown option '" + named + "'");
            }
            default:
                // Stored under the long name, so both spellings of an option fill the same entry
                // and a repeated one keeps its last argument. An option without an argument stores
                // an empty string: test for its presence, not its value.
                parsed.line.options[programOptionOf(program, found).name] = optarg ? optarg : "";
        }
    }
    // getopt_long moves operands behind the options as it scans, so what remains from optind on is
    // operands, including all that follows "--".
    for (int i = optind; i < argc; ++i) parsed.line.operands.push_back(argv[i]);
    // Answered before the operands and --dir are checked, so help works even beside an unusable
    // directory. Given both, help wins over version.
    if (parsed.help) return answer(helpText(program));
    if (parsed.version) return answer(programName() + " (securesocket) " SECURESOCKET_VERSION "\n");
    // The limit doubles as the index of the first operand too many: with a limit of 1, "a b" names
    // 'b'.
    if (parsed.line.operands.size() > program.maxOperands)
        return usageError(program, "unexpected argument '" + parsed.line.operands[program.maxOperands] + "'");
    // Changes the directory for the whole process, so relative paths used afterwards resolve
    // there. With --dir repeated, just the last one is entered.
    if (parsed.dir && ::chdir(parsed.dir->c_str()) != 0)
        return usageError(program, "cannot use --dir '" + *parsed.dir + "': " + systemErrorText(errno));
    if (parsed.dir) parsed.line.dir = *parsed.dir;
    return parsed.line;
}
