// SPDX-License-Identifier: MIT
// The programs' command line and their failures, on the real binaries of the
// build tree. -h/--help and -V/--version answer on standard output with
// status 0; a mistake is one line naming it and the usage line on standard
// error, status 2; none of these starts a session. Every failure of a start
// keeps its console line on standard output as it was and adds its cause on
// standard error, begun with the program's name.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ClientConsole.h"
#include "Loopback.h"
#include "Process.h"

using namespace testsupport;

namespace {

// Starts the real server and client as child processes in temporary directories and compares their
// exit status, standard output and standard error with the expected texts. Command line cases go
// through a fixture whose run() prepares a directory and a listener, hands the process to finish()
// and returns an Outcome; the fixture can then check that this run left no trace. Failing starts
// come from a table whose texts hold placeholders, filled in once the port and directory of the
// case are known. The remaining tests build their processes directly, because they need a peer, a
// second run in the same directory, or two directories.
struct Program {
    // Also the first word after "Usage: ", the prefix of messages on standard error and the stem
    // of the file that collects standard error, as in server.stderr.
    const char* name;
    const char* binary;
};

// The case tables point at these two objects, and the usage line for a mistake is chosen by
// comparing such a pointer with &kServer, so a copy of a Program would not be recognised.
const Program kServer{"server", SERVER_BINARY};
const Program kClient{"client", CLIENT_BINARY};

// Returns a set, so comparisons do not depend on the order readdir gives. A directory that cannot
// be opened yields the same empty set as one without entries.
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

// Each pass searches from the start of the text again, so value must not contain placeholder and
// placeholder must not be empty, or the loop would not end. With {port} and 5000, "on port {port}"
// becomes "on port 5000"; the text is a copy, so the caller's template stays usable.
std::string replaced(std::string text, const std::string& placeholder, const std::string& value) {
    for (std::size_t at; (at = text.find(placeholder)) != std::string::npos;)
        text.replace(at, placeholder.size(), value);
    return text;
}

struct Outcome {
    // Stays -1 when no exit status was obtained. The tests expect 0, 2 or 255, so a program that
    // hangs cannot pass for one that ended as expected.
    int status = -1;
    std::string out;
    std::string err;
};

// Reads standard output to its end before waiting, so the program is not left blocked on output
// that nobody takes. Standard error comes after the wait, when a program that has ended can add
// nothing more. Reading and waiting have a time limit each, and name serves just for the message.
Outcome finish(Process& process, const std::string& name) {
    Outcome outcome;
    outcome.out = process.readToEnd(bounded(30s));
    const std::optional<int> status = process.wait(bounded(30s));
    // EXPECT rather than ASSERT, since a function that returns a value cannot use ASSERT; the
    // outcome then goes back with status -1.
    EXPECT_TRUE(status.has_value()) << name << " is still running";
    outcome.status = status.value_or(-1);
    outcome.err = process.stderrText();
    return outcome;
}

// Runs the program in a working directory where an ordinary start would go
// to work at once: socket.conf names a free port, and the client's standard
// input names a listener that would take its connection.
class CommandLineTest : public ::testing::Test {
protected:
    // Replaces dir, which destroys the directory of the run before. Whoever wants to inspect a
    // run's files must do so before the next call, and usageLine() counts as one. The process has
    // been waited for when this returns.
    Outcome run(const Program& program, const std::vector<std::string>& arguments) {
        dir = std::make_unique<WorkDir>();
        dir->writeConfig(freePort());
        Process process(program.binary, dir->path(), arguments);
        try {
            // Gives a client that wrongly starts a session an address where it would succeed, so
            // that the mistake shows up as a connection on listener.
            process.write(clientconsole::hostAndPort(listener.port()));
        } catch (const std::exception&) {
            // It has ended already, without reading its input.
        }
        // End of input keeps a program that goes on reading from waiting for more until the time
        // limit of finish().
        process.closeStdin();
        return finish(process, program.name);
    }

    // Judges the latest run() and belongs directly after it. Both programs get a socket.conf from
    // run(), and the .stderr file holds the captured standard error, so these two and an empty bin
    // are what may be there.
    void expectNothingTouched(const Program& program) {
        EXPECT_TRUE(entriesOf(dir->file("bin")).empty()) << program.name << " wrote key files";
        const std::set<std::string> expected{"bin", "socket.conf", std::string(program.name) + ".stderr"};
        EXPECT_EQ(entriesOf(dir->path()), expected);
        // accept() is expected to throw because nobody connects. The program has ended by now, so
        // a connection it had made would already be waiting, and a short limit is enough.
        EXPECT_THROW(listener.accept(100ms), std::runtime_error)
            << program.name << " connected to the host on its standard input";
    }

    // The first line of the help, which a mistake repeats.
    std::string usageLine(const Program& program) {
        // Runs the program once more and so replaces dir.
        const std::string help = run(program, {"--help"}).out;
        // Keeps the newline, as the expected error text ends with it. Without a newline in the
        // help, find() gives npos, adding 1 wraps to 0, and the result is an empty string.
        return help.substr(0, help.find('\n') + 1);
    }

    std::unique_ptr<WorkDir> dir;  // a fresh one for every run
    // Stays the same for all runs of one test, while dir changes with each.
    RawListener listener;
};

TEST_F(CommandLineTest, HelpAndVersionAnswerOnStandardOutput) {
    for (const Program* program : {&kServer, &kClient}) {
        for (const char* option : {"--help", "-h"}) {
            SCOPED_TRACE(std::string(program->name) + " " + option);
            const Outcome help = run(*program, {option});
            EXPECT_EQ(help.status, 0);
            // rfind with position 0 can match at the very start and nowhere else, so this is a
            // test for a prefix; any other beginning gives npos.
            EXPECT_EQ(help.out.rfind(std::string("Usage: ") + program->name + " [-h] [-V] [--dir DIR]", 0),
                      0u)
                << help.out;
            // The spaces around each option are part of the text sought. They tie it to its
            // indented place in the option list, so that a mention in the usage line, such as
            // "[--dir DIR]", does not count.
            for (const char* listed :
                 {"  -h, --help ", "  -V, --version ", "      --dir DIR ", "      --fingerprint "})
                EXPECT_NE(help.out.find(listed), std::string::npos) << listed << " in\n" << help.out;
            EXPECT_EQ(help.err, "");
            expectNothingTouched(*program);
        }
        for (const char* option : {"--version", "-V"}) {
            SCOPED_TRACE(std::string(program->name) + " " + option);
            const Outcome version = run(*program, {option});
            EXPECT_EQ(version.status, 0);
            // PROJECT_VERSION must be a string literal, since it is joined with the literals on
            // both sides of it. Equality also rules out further lines.
            EXPECT_EQ(version.out, std::string(program->name) + " (securesocket) " PROJECT_VERSION "\n");
            EXPECT_EQ(version.err, "");
            expectNothingTouched(*program);
        }
    }
    // These options belong to the client's help. The text about the JSON fields includes a line
    // break and its indent, so wrapping that passage differently fails the test.
    const std::string clientHelp = run(kClient, {"--help"}).out;
    for (const char* listed :
         {"[HOST [PORT]]", "      --test MB ", "      --json ", "  -q, --quiet ", "      --strict ",
          "  -4, --ipv4 ", "  -6, --ipv6 ", "      --forget ", "      --timeout SECONDS", "default 600",
          "(megabytes, bytes, seconds, megabytes_per_second,\n                        acknowledged)",
          "(error, step, cause)"})
        EXPECT_NE(clientHelp.find(listed), std::string::npos) << listed << " in\n" << clientHelp;
}

TEST_F(CommandLineTest, AMistakeIsOneLineNamingItThenTheUsageLine) {
    struct Case {
        const Program* program;
        std::vector<std::string> arguments;
        std::string problem;  // the line before the usage line, without "<name>: "
    };
    // Several rows mark a boundary: "-1" after the host is read as an option, while "0" and
    // "99999" reach the port check; "1e400" is too large for a double and is reported like "inf";
    // an empty size counts as given, but is no number. "--json=yes" comes with "--test 1", so that
    // the missing size is not a second mistake. The limit of 2147.483631 MB is 2147483631 bytes at
    // a million bytes per MB, 16 below the largest signed 32-bit number.
    const std::vector<Case> cases = {
        {&kServer, {"--HELP"}, "unknown option '--HELP'"},
        {&kServer, {"--helpx"}, "unknown option '--helpx'"},
        {&kServer, {"-x"}, "unknown option '-x'"},
        {&kServer, {"help"}, "unexpected argument 'help'"},
        {&kServer, {""}, "unexpected argument ''"},
        {&kServer, {"--version=1"}, "option '--version' takes no argument"},
        {&kServer, {"--fingerprint", "extra"}, "unexpected argument 'extra'"},
        {&kServer, {"--dir"}, "option '--dir' needs an argument"},
        {&kServer,
         {"--dir", "/nonexistent/securesocket"},
         "cannot use --dir '/nonexistent/securesocket': No such file or directory"},
        // The parser names the option, not the value after it.
        {&kClient, {"--port", "5000"}, "unknown option '--port'"},
        {&kClient, {"-p"}, "unknown option '-p'"},
        {&kClient, {"--json=yes", "--test", "1"}, "option '--json' takes no argument"},
        {&kClient, {"127.0.0.1", "5000", "extra"}, "unexpected argument 'extra'"},
        {&kClient, {"127.0.0.1", "99999"}, "invalid port '99999': a number from 1 to 65535"},
        {&kClient, {"127.0.0.1", "0"}, "invalid port '0': a number from 1 to 65535"},
        {&kClient, {"127.0.0.1", "50a"}, "invalid port '50a': a number from 1 to 65535"},
        {&kClient, {"127.0.0.1", "-1"}, "unknown option '-1'"},
        {&kClient, {"", "5000"}, "invalid host ''"},
        {&kClient, {"-4", "-6", "::1", "5000"}, "options '-4' and '-6' exclude each other"},
        {&kClient, {"--ipv6", "--ipv4"}, "options '-4' and '-6' exclude each other"},
        {&kClient, {"127.0.0.1 5000"}, "invalid host '127.0.0.1 5000'"},
        {&kClient, {"--test"}, "option '--test' needs an argument"},
        {&kClient, {"--test", "abc"}, "invalid size 'abc' for '--test': not a number"},
        {&kClient, {"--test", ""}, "invalid size '' for '--test': not a number"},
        {&kClient, {"--test", "-1"}, "invalid size '-1' for '--test': below 0"},
        {&kClient, {"--test", "inf"}, "invalid size 'inf' for '--test': not finite"},
        {&kClient, {"--test", "1e400"}, "invalid size '1e400' for '--test': not finite"},
        {&kClient, {"--test", "5 hello"}, "invalid size '5 hello' for '--test': text after the number"},
        {&kClient,
         {"--test", "1e9"},
         "invalid size '1e9' for '--test': too large: one message holds at most 2147.483631 MB"},
        {&kClient, {"--forget", "127.0.0.1"}, "option '--forget' needs HOST and PORT"},
        {&kClient, {"--forget", "--test", "1", "127.0.0.1", "5000"}, "option '--forget' takes no '--test'"},
        {&kClient, {"-x"}, "unknown option '-x'"},
        {&kClient,
         {"--test", "1", "--timeout", "0"},
         "invalid time '0' for '--timeout': a number of seconds above 0"},
        {&kClient, {"--timeout", "soon"}, "invalid time 'soon' for '--timeout': a number of seconds above 0"},
        {&kClient, {"--json"}, "option '--json' needs '--test MB'"},
        {&kServer,
         {"--init-replay-store", "postgresql:///securesocket"},
         "--init-replay-store needs the ROLE after its URI"},
        {&kServer, {"--init-replay-store"}, "option '--init-replay-store' needs an argument"},
    };
    // Fetched before the loop, once per program: a call between run() and expectNothingTouched()
    // would swap the directory being checked.
    const std::string serverUsage = usageLine(kServer);
    const std::string clientUsage = usageLine(kClient);
    for (const Case& c : cases) {
        std::string shown;
        // Quotes each argument, so that an empty one is visible in the trace: client '--test' ''.
        for (const std::string& argument : c.arguments) shown += " '" + argument + "'";
        SCOPED_TRACE(c.program->name + shown);
        const Outcome outcome = run(*c.program, c.arguments);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.out, "");
        // Compares the whole of standard error, so a second complaint or a warning fails the case
        // as much as a wrong text does.
        EXPECT_EQ(outcome.err, std::string(c.program->name) + ": " + c.problem + "\n" +
                                   (c.program == &kServer ? serverUsage : clientUsage));
        expectNothingTouched(*c.program);
    }
}

// One failing start: how its directory is set up, what runs against it, and
// what it must print. {port} and {dir} stand for the port and the working
// directory.
struct FailureCase {
    const char* name;
    const Program* program;
    // Called after an ordinary socket.conf was written and before the program starts, so it spoils
    // a directory that would otherwise work. Null leaves the directory as it is.
    std::function<void(const WorkDir& dir, int port)> setUp;
    // Here {port} is filled in, but {dir} is not; the texts below may hold both.
    std::vector<std::string> arguments;
    // The complete standard output, not an extract.
    std::string out;
    std::string cause;         // without "<name>: "
    std::string console = "";  // what comes before the cause on standard error
};

// The text takes the place of the ordinary socket.conf that the loop below wrote first.
void configFile(const WorkDir& dir, const std::string& text) { writeFile(dir.file("socket.conf"), text); }

TEST(ProgramFailures, KeepTheirConsoleLineAndAddTheCauseOnStandardError) {
    // Ends standard output for each failure to load the configuration; a file that is missing has
    // a line of its own before it.
    const std::string notLoaded = "TCP: Configuration couldn't be loaded\n";
    auto noConfig = [](const WorkDir& dir, int) { std::filesystem::remove(dir.file("socket.conf")); };
    auto noBin = [](const WorkDir& dir, int) { std::filesystem::remove_all(dir.file("bin")); };
    auto makeDirectory = [](const std::string& path) { std::filesystem::create_directory(path); };
    // Builds a setUp that lets make create bin/name. The returned function holds copies of name
    // and make, because it runs long after this call has returned.
    auto inBin = [](std::string name, std::function<void(const std::string&)> make) {
        return [name, make](const WorkDir& dir, int) { make(dir.file("bin/" + name)); };
    };
    // The warnings that come before the cause, each a line of its own.
    auto warned = [](const std::vector<std::string>& lines) {
        // Keeps {dir} as a placeholder, since the directory does not exist yet; the loop fills it
        // in through the console field. The fixed prefix "server: " suits the server cases, which
        // are the ones that use it.
        std::string text;
        for (const std::string& line : lines) text += "server: {dir}/socket.conf: " + line + "\n";
        return text;
    };
    // The port is known when the case runs, not when the table is built, so the returned function
    // keeps the template and fills in {port} then.
    auto config = [](std::string text) {
        return [text](const WorkDir& dir, int port) {
            configFile(dir, replaced(text, "{port}", std::to_string(port)));
        };
    };
    // In the configuration cases one bad line spoils the next: with "port = {port} # ours" the
    // port is taken, but "# ours" is left over and runs into the key bind-ip, which is then lost.
    // Hence one warning for each line affected, while the cause names the first problem. In the
    // last rows "Created socket" moves from standard output to standard error with --json, which
    // leaves standard output to the JSON object, and disappears when -q is added; --quiet without
    // --json keeps it on standard output.
    const std::vector<FailureCase> cases = {
        {"no socket.conf",
         &kServer,
         noConfig,
         {},
         "TCP: Error opening configuration file\n" + notLoaded,
         "{dir}/socket.conf: No such file or directory"},
        {"socket.conf that cannot be read: a directory",
         &kServer,
         [](const WorkDir& dir, int) {
             // The file must go first, as no directory can be made under a name in use. Opening a
             // directory for reading succeeds on Linux and the read fails, so the line about
             // opening the file is absent from the expected output.
             std::filesystem::remove(dir.file("socket.conf"));
             std::filesystem::create_directory(dir.file("socket.conf"));
         },
         {},
         notLoaded,
         "{dir}/socket.conf: Is a directory"},
        {"a line that is no entry",
         &kServer,
         config("; the test's server\nbind-ip = 127.0.0.1\nport = {port}\n"),
         {},
         notLoaded,
         "{dir}/socket.conf: line 1: \"; the test's server\" is no entry: every line is key = value, or a "
         "comment (#)",
         warned({"line 1: \"; the test's server\" is not key = value, ignored",
                 "line 2: entry \"bind-ip\" not taken: the text left over on line 1 runs into its key",
                 "line 3: entry \"port\" not taken: the text left over on line 2 runs into its key"})},
        {"CR LF line ends",
         &kServer,
         config("bind-ip = 127.0.0.1\r\nport = {port}\r\n"),
         {},
         notLoaded,
         "{dir}/socket.conf: line 2: a carriage return before \"port\": the file has CR LF line ends, and it "
         "needs LF line ends",
         warned(
             {"line 2: entry \"port\" not taken: line 1 ends in a carriage return (the file has CR LF line "
              "ends, and it needs LF line ends)"})},
        {"a tab before '='",
         &kServer,
         config("bind-ip\t= 127.0.0.1\nport = {port}\n"),
         {},
         notLoaded,
         "{dir}/socket.conf: line 1: a tab in the key \"bind-ip\\t\": only spaces may stand around '='",
         warned({"line 1: entry \"bind-ip\" not taken: a tab in its key (only spaces may stand around '=')",
                 "line 2: entry \"port\" not taken: the text left over on line 1 runs into its key"})},
        {"text after a value",
         &kServer,
         config("port = {port} # ours\nbind-ip = 127.0.0.1\n"),
         {},
         notLoaded,
         "{dir}/socket.conf: line 1: text after the value: \"# ours\"",
         warned({"line 1: text after the value of port, \"# ours\", ignored",
                 "line 2: entry \"bind-ip\" not taken: the text left over on line 1 runs into its key"})},
        {"an unknown entry",
         &kServer,
         config("Port = {port}\nbind-ip = 127.0.0.1\n"),
         {},
         notLoaded,
         "{dir}/socket.conf: line 1: unknown entry \"Port\"; the entries are bind-ip, port, "
         "message-memory-limit, replay-record-limit, replay-store, max-startups, per-source-startups, "
         "per-source-sessions, session-idle-limit, stop-grace, message-min-rate, agent-port, tls-port, "
         "rsa-protocol and log-messages",
         warned({"line 1: unknown entry \"Port\", ignored (did you mean port?)",
                 "line 2: entry \"bind-ip\" not taken: the text left over on line 1 runs into its key"})},
        {"a port of 0",
         &kServer,
         config("bind-ip = 127.0.0.1\nport = 0\n"),
         {},
         notLoaded,
         "{dir}/socket.conf: line 2: the port is 0"},
        {"no port",
         &kServer,
         config("bind-ip = 127.0.0.1\n"),
         {},
         notLoaded,
         "{dir}/socket.conf: no port entry"},
        {"no bin/ for the server",
         &kServer,
         noBin,
         {},
         "TCP: Could not write key file bin/private.key\n",
         "Could not write key file bin/private.key: No such file or directory; create the directory "
         "{dir}/bin "
         "(mkdir bin) or pass --dir DIR"},
        // Failures whose console line holds all there is to say: the cause
        // line repeats it, so that it is on standard error too.
        {"a replay record that is a directory",
         &kServer,
         inBin("seen_key_blocks", makeDirectory),
         {},
         "TCP: Could not set up the replay record bin/seen_key_blocks: Is a directory\n",
         "Could not set up the replay record bin/seen_key_blocks: Is a directory"},
        {"a damaged replay record",
         &kServer,
         inBin("seen_key_blocks", [](const std::string& path) { writeFile(path, "no record\n"); }),
         {},
         "TCP: The replay record bin/seen_key_blocks is damaged (its first line); it is left as it is for a "
         "look: restore it from a backup or move it away\n",
         "The replay record bin/seen_key_blocks is damaged (its first line); it is left as it is for a look: "
         "restore it from a backup or move it away"},
        {"a server's private key that is a directory",
         &kServer,
         inBin("private.key", makeDirectory),
         {},
         "TCP: Could not read key file bin/private.key: Is a directory\n",
         "Could not read key file bin/private.key: Is a directory"},
        {"a replay-store setting that is no URI",
         &kServer,
         config("bind-ip = 127.0.0.1\nport = {port}\nreplay-store = elsewhere\n"),
         {},
         "TCP: The replay-store setting is no PostgreSQL connection URI that libpq can read\n",
         "The replay-store setting is no PostgreSQL connection URI that libpq can read"},
        {"a client's private key that is a directory",
         &kClient,
         inBin("private_client.key", makeDirectory),
         {"127.0.0.1", "{port}"},
         "TCP: Could not read key file bin/private_client.key: Is a directory\n",
         "Could not read key file bin/private_client.key: Is a directory"},
        {"no bin/ for the client",
         &kClient,
         noBin,
         {"127.0.0.1", "{port}"},
         "TCP: Could not write key file bin/private_client.key\n",
         "Could not write key file bin/private_client.key: No such file or directory; create the directory "
         "{dir}/bin (mkdir bin) or pass --dir DIR"},
        {"a refused connection",
         &kClient,
         nullptr,
         {"127.0.0.1", "{port}"},
         "Created socket\nCould not connect to 127.0.0.1 on port {port}\n",
         "Could not connect to 127.0.0.1 on port {port}: Connection refused"},
        // A script that asked for JSON gets JSON, also when there is no report.
        {"a refused connection, in JSON",
         &kClient,
         nullptr,
         {"--json", "--test", "1", "127.0.0.1", "{port}"},
         "{\"error\": \"Could not connect to 127.0.0.1 on port {port}\", \"step\": \"connect\", \"cause\": "
         "\"Connection refused\"}\n",
         "Could not connect to 127.0.0.1 on port {port}: Connection refused",
         "Created socket\n"},
        // Quiet, standard error holds the cause alone.
        {"a refused connection, in JSON, quiet",
         &kClient,
         nullptr,
         {"-q", "--json", "--test", "1", "127.0.0.1", "{port}"},
         "{\"error\": \"Could not connect to 127.0.0.1 on port {port}\", \"step\": \"connect\", \"cause\": "
         "\"Connection refused\"}\n",
         "Could not connect to 127.0.0.1 on port {port}: Connection refused"},
        {"a refused connection, quiet",
         &kClient,
         nullptr,
         {"--quiet", "127.0.0.1", "{port}"},
         "Created socket\nCould not connect to 127.0.0.1 on port {port}\n",
         "Could not connect to 127.0.0.1 on port {port}: Connection refused"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        WorkDir dir;
        // One port serves the configuration, the arguments and the expected texts. The test puts
        // no listener on it, which is what makes the client's connection be refused.
        const int port = freePort();
        dir.writeConfig(port);
        // Calling an empty std::function would throw, and the cases of a refused connection have
        // none.
        if (c.setUp) c.setUp(dir, port);
        std::vector<std::string> arguments;
        for (const std::string& argument : c.arguments)
            arguments.push_back(replaced(argument, "{port}", std::to_string(port)));
        Process process(c.program->binary, dir.path(), arguments);
        process.closeStdin();
        const Outcome outcome = finish(process, c.program->name);
        // Turns a template from the table into the exact text for this run. Neither the port nor
        // the directory brings in a new placeholder, so the order of the two replacements does not
        // matter.
        auto filled = [&](const std::string& text) {
            return replaced(replaced(text, "{port}", std::to_string(port)), "{dir}", dir.path());
        };
        EXPECT_EQ(outcome.out, filled(c.out));
        // The order is part of the check: warnings or progress lines first, then the cause as the
        // last line, after the program's name.
        EXPECT_EQ(outcome.err, filled(c.console) + c.program->name + ": " + filled(c.cause) + "\n");
        // Sets a failed start apart from a mistake on the command line, which ends with 2.
        EXPECT_EQ(outcome.status, 255);
    }
}

// Failures that need a peer: a port another listener holds, a server that
// hangs up before the key exchange.
TEST(ProgramFailures, ThatAPeerCausesNameTheReasonOnStandardError) {
    {
        SCOPED_TRACE("a port in use");
        // Declared in this block so that it holds the port until the server has tried to bind and
        // ended.
        RawListener holder;
        WorkDir dir;
        dir.writeConfig(holder.port());
        Process server(SERVER_BINARY, dir.path());
        const Outcome outcome = finish(server, "server");
        // Both streams carry this sentence: standard output with "TCP: " before it, standard error
        // with the program's name before it and the system's reason after it.
        const std::string bind =
            "Could not bind to address 127.0.0.1 on port " + std::to_string(holder.port());
        // The replay record of a new pair is started before the listener.
        const std::size_t recordLine = outcome.out.find('\n') + 1;
        // Just the beginning of the first line is compared, because the key pair is new in each
        // run and its name cannot be known here. The rest of the output, from recordLine on, is
        // compared exactly.
        EXPECT_EQ(outcome.out.rfind("TCP: Started a replay record for key pair ", 0), 0u) << outcome.out;
        EXPECT_EQ(outcome.out.substr(recordLine), "TCP: " + bind + "\n");
        EXPECT_EQ(outcome.err, "server: " + bind + ": Address already in use\n");
        EXPECT_EQ(outcome.status, 255);
    }
    {
        SCOPED_TRACE("a server that hangs up before its public key");
        RawListener hangsUp;
        WorkDir dir;
        Process client(CLIENT_BINARY, dir.path(), {"127.0.0.1", std::to_string(hangsUp.port())});
        client.closeStdin();
        // Takes the client's connection and drops it at once, without sending a byte. This has to
        // come before finish(), which waits for the client to end.
        hangsUp.accept(bounded(30s)).reset();
        const Outcome outcome = finish(client, "client");
        EXPECT_EQ(outcome.out,
                  std::string("Created socket\nConnected\n") + clientconsole::kKeyExchangeFailed);
        EXPECT_EQ(
            outcome.err,
            "client: key exchange failed at receivePublicKey: failed (the peer closed the connection)\n");
        EXPECT_EQ(outcome.status, 255);
    }
}

// The server and the client differ on purpose here: without a key pair the server fails and leaves
// bin empty, while the client makes a pair and succeeds.
TEST(Fingerprint, MakesAKeyPairOnlyForTheClientAndSaysSo) {
    {
        SCOPED_TRACE("server");
        WorkDir dir;
        Process server(SERVER_BINARY, dir.path(), {"--fingerprint"});
        const Outcome outcome = finish(server, "server");
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, "server: no key pair in " + dir.path() +
                                   "/bin yet; the server makes its key pair when it starts\n");
        EXPECT_EQ(outcome.status, 255);
        EXPECT_TRUE(entriesOf(dir.file("bin")).empty());
    }
    {
        SCOPED_TRACE("client");
        WorkDir dir;
        Process client(CLIENT_BINARY, dir.path(), {"--fingerprint"});
        const Outcome made = finish(client, "client");
        EXPECT_EQ(made.status, 0);
        EXPECT_EQ(made.err, "client: no key pair in " + dir.path() + "/bin yet; made one\n");
        // The fingerprint of a new pair cannot be predicted, so its prefix is checked here and its
        // value by the comparison with the second run.
        EXPECT_EQ(made.out.rfind("SHA256:", 0), 0u) << made.out;
        // Runs in the same directory, where it finds the pair that the first run left.
        Process again(CLIENT_BINARY, dir.path(), {"--fingerprint"});
        const Outcome shown = finish(again, "client");
        EXPECT_EQ(shown.status, 0);
        EXPECT_EQ(shown.out, made.out) << "the second run shows the pair the first one made";
        // The file keeps the first run's message, so silence in the second run means unchanged
        // content, not an empty file.
        EXPECT_EQ(readFile(dir.file("client.stderr")), made.err) << "the second run says nothing";
    }
}

// The programs run with elsewhere as their working directory and get dir by option, so a file or a
// path in a message shows which of the two was used.
TEST(Dir, BothProgramsKeepTheirFilesInTheDirectoryGiven) {
    WorkDir elsewhere;
    WorkDir dir;
    Process client(CLIENT_BINARY, elsewhere.path(), {"--dir", dir.path(), "--fingerprint"});
    EXPECT_EQ(finish(client, "client").status, 0);
    // An exact set: the lock file stays behind next to the two keys, and no further file may
    // appear.
    EXPECT_EQ(entriesOf(dir.file("bin")),
              (std::set<std::string>{"private_client.key", "private_client.key.lock", "public_client.key"}));
    EXPECT_TRUE(entriesOf(elsewhere.file("bin")).empty());

    // The server reads socket.conf from there too: a missing one is named.
    Process server(SERVER_BINARY, elsewhere.path(), {"--dir", dir.path()});
    const Outcome outcome = finish(server, "server");
    EXPECT_EQ(outcome.status, 255);
    // Nothing wrote a socket.conf into either directory, so the path in the message is what proves
    // that --dir was followed.
    EXPECT_EQ(outcome.err, "server: " + dir.path() + "/socket.conf: No such file or directory\n");
}

}  // namespace
