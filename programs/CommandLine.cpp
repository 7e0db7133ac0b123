// SPDX-License-Identifier: MIT
#include "CommandLine.h"

#include <unistd.h>

#include <string>

#include "WriteAll.h"

namespace {

constexpr int kOutputFailed = 1;

// The name the program was started under, as users expect to see it in its
// usage: "server" in the build tree, "securesocket-server" once installed.
std::string invokedName(int argc, char** argv, const char* fallback) {
    if (argc < 1 || argv[0] == nullptr || argv[0][0] == '\0') return fallback;
    const std::string path = argv[0];
    const std::string::size_type slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name.empty() ? fallback : name;
}

std::string usage(const std::string& name, const ProgramDescription& program) {
    return "Usage: " + name + " [--help | --version | --fingerprint]\n" + program.summary +
           "\n"
           "Options:\n"
           "  --help         show this help and exit\n"
           "  --version      show the version and exit\n"
           "  --fingerprint  " +
           program.fingerprint + "\n";
}

int answer(const std::string& text) { return writeAll(STDOUT_FILENO, text) ? 0 : kOutputFailed; }

int misuse(const std::string& name, const ProgramDescription& program, const std::string& argument) {
    writeAll(STDERR_FILENO, name + ": unexpected argument '" + argument + "'\n" + usage(name, program));
    return kUsageError;
}

}  // namespace

std::optional<int> handleCommandLine(int argc, char** argv, const ProgramDescription& program,
                                     FingerprintPrinter printFingerprint) {
    if (argc <= 1) return std::nullopt;
    const std::string name = invokedName(argc, argv, program.name);
    if (argc > 2) return misuse(name, program, argv[2]);
    const std::string option = argv[1];
    if (option == "--help") return answer(usage(name, program));
    if (option == "--version") return answer(name + " (securesocket) " SECURESOCKET_VERSION "\n");
    if (option == "--fingerprint") return printFingerprint();
    return misuse(name, program, option);
}
