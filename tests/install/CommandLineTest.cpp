// SPDX-License-Identifier: MIT
// The programs' command line, on the real binaries: --help and --version
// answer on standard output with status 0, anything else is a usage error on
// standard error with status 2, --fingerprint goes to the program, and none
// of them starts a session: no key file is written, the server binds nothing
// and the client reads no host and connects nowhere.
#include <dirent.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ClientConsole.h"
#include "Loopback.h"
#include "Process.h"

using namespace testsupport;

namespace {

struct Program {
    const char* name;
    const char* binary;
    const char* fingerprintLine;
};

const Program kServer{"server", SERVER_BINARY, "show the fingerprint of the server's public key and exit"};
const Program kClient{"client", CLIENT_BINARY, "show the fingerprint of the client's public key and exit"};

std::set<std::string> entriesOf(const std::string& directory) {
    std::set<std::string> names;
    if (DIR* dir = ::opendir(directory.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.insert(name);
        }
        ::closedir(dir);
    }
    return names;
}

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program in a working directory where an ordinary start would go
// to work at once: socket.conf names a free port, and the client's standard
// input names a listener that would take its connection.
class CommandLineTest : public ::testing::Test {
protected:
    Outcome run(const Program& program, const std::vector<std::string>& arguments) {
        dir = std::make_unique<WorkDir>();
        dir->writeConfig(freePort());
        Process process(program.binary, dir->path(), arguments);
        try {
            process.write(clientconsole::hostAndPort(listener.port()));
        } catch (const std::exception&) {
            // It has ended already, without reading its input.
        }
        process.closeStdin();
        Outcome outcome;
        outcome.out = process.readToEnd(bounded(10s));
        const std::optional<int> status = process.wait(bounded(10s));
        EXPECT_TRUE(status.has_value()) << program.name << " is still running: it went on to work";
        outcome.status = status.value_or(-1);
        outcome.err = process.stderrText();
        return outcome;
    }

    void expectNothingTouched(const Program& program) {
        EXPECT_TRUE(entriesOf(dir->file("bin")).empty()) << program.name << " wrote key files";
        const std::set<std::string> expected{"bin", "socket.conf", std::string(program.name) + ".stderr"};
        EXPECT_EQ(entriesOf(dir->path()), expected);
        expectNoConnection(program);
    }

    static std::string usage(const Program& program) {
        return std::string("Usage: ") + program.name + " [--help | --version | --fingerprint]\n";
    }

    void expectNoConnection(const Program& program) {
        EXPECT_THROW(listener.accept(100ms), std::runtime_error)
            << program.name << " connected to the host on its standard input";
    }

    std::unique_ptr<WorkDir> dir;  // a fresh one for every run
    RawListener listener;
};

TEST_F(CommandLineTest, HelpAndVersionAnswerOnStandardOutput) {
    for (const Program* program : {&kServer, &kClient}) {
        SCOPED_TRACE(program->name);
        const Outcome help = run(*program, {"--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out.rfind(usage(*program), 0), 0u) << help.out;
        EXPECT_NE(help.out.find("  --help "), std::string::npos) << help.out;
        EXPECT_NE(help.out.find("  --version "), std::string::npos) << help.out;
        EXPECT_NE(help.out.find(std::string("  --fingerprint  ") + program->fingerprintLine + "\n"),
                  std::string::npos)
            << help.out;
        EXPECT_EQ(help.err, "");
        expectNothingTouched(*program);

        const Outcome version = run(*program, {"--version"});
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out, std::string(program->name) + " (securesocket) " PROJECT_VERSION "\n");
        EXPECT_EQ(version.err, "");
        expectNothingTouched(*program);
    }
}

TEST_F(CommandLineTest, AnyOtherArgumentIsAUsageError) {
    struct Case {
        std::vector<std::string> arguments;
        const char* named;  // the argument that the error line names
    };
    const std::vector<Case> cases = {
        {{"-h"}, "-h"},
        {{"--HELP"}, "--HELP"},
        {{"--helpx"}, "--helpx"},
        {{"help"}, "help"},
        {{""}, ""},
        {{"--version=1"}, "--version=1"},
        {{"--help", "--version"}, "--version"},
        {{"--fingerprint", "extra"}, "extra"},
        {{"127.0.0.1", "5000"}, "5000"},
    };
    for (const Program* program : {&kServer, &kClient}) {
        const std::string helpText = run(*program, {"--help"}).out;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(program->name) + " with " + std::to_string(c.arguments.size()) +
                         " arguments, first '" + c.arguments.front() + "'");
            const Outcome outcome = run(*program, c.arguments);
            EXPECT_EQ(outcome.status, 2);
            EXPECT_EQ(outcome.out, "");
            EXPECT_EQ(outcome.err,
                      std::string(program->name) + ": unexpected argument '" + c.named + "'\n" + helpText);
            expectNothingTouched(*program);
        }
    }
}

TEST_F(CommandLineTest, FingerprintGoesToTheProgram) {
    for (const Program* program : {&kServer, &kClient}) {
        SCOPED_TRACE(program->name);
        const Outcome outcome = run(*program, {"--fingerprint"});
        EXPECT_NE(outcome.status, 2) << outcome.err;
        EXPECT_EQ(outcome.err.find("Usage:"), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.out.find("Usage:"), std::string::npos) << outcome.out;
        // It may create the key pair, but it connects nowhere.
        expectNoConnection(*program);
    }
}

}  // namespace
