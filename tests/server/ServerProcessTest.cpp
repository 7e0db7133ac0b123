// SPDX-License-Identifier: MIT
// The real server binary on loopback, driven by clients built on the secure
// socket library.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Bounds.h"
#include "CommandWords.h"
#include "LogLines.h"
#include "Loopback.h"
#include "NotifySocket.h"
#include "Peer.h"
#include "Pins.h"
#include "Process.h"
#include "ReplayRecord.h"
#include "ServerProcess.h"
#include "TCPSocket.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Peer;
using testsupport::Process;
using testsupport::ServerProcess;
using namespace testsupport::loglines;
using testsupport::WorkDir;

const auto kExitWait = 10s;
// A server that stops answering fails the test instead of hanging it.
const auto kClientWait = 20s;

class ServerTest : public ::testing::Test {
protected:
    // Sanitizer builds report on the server's standard error; a race report
    // does not stop the server, so it is looked for here.
    void TearDown() override {
        if (!server) return;
        std::string errors = server->errors();
        EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
        EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
    }

    // Starts the server in its own directory and checks its first line,
    // which it prints once it is listening.
    void startServer() {
        work.writeConfig(port);
        launch();
        ASSERT_EQ(firstLineAfterStart(), threadsFreed(0));
    }

    // Starts the server in its directory as the test set it up.
    void launch(const std::string& binary = testsupport::serverBinary()) {
        server = std::make_unique<ServerProcess>(work, port, ServerProcess::Start::asSetUp, binary);
    }
    Process& process() { return server->process(); }

    std::string nextLine(std::chrono::milliseconds timeout = 15s) {
        return process().readLine(timeout).value_or("<no line>");
    }
    // The first line after the start's own: a first start in a directory
    // also says that it started the pair's replay record.
    std::string firstLineAfterStart() {
        const std::string line = nextLine(60s);
        return testsupport::loglines::isReplayRecordStart(line) ? nextLine(60s) : line;
    }

    // Stops at the first line that differs, so a broken server fails the test
    // at once instead of after one read time-out per expected line.
    ::testing::AssertionResult linesAre(const std::vector<std::string>& lines) {
        for (const std::string& line : lines) {
            std::string got = nextLine();
            if (got != line)
                return ::testing::AssertionFailure() << "expected \"" << line << "\", got \"" << got << "\"";
        }
        return ::testing::AssertionSuccess();
    }

    // A connected client, before its key exchange.
    std::unique_ptr<Peer> newClient() { return std::make_unique<Peer>(port, kClientWait); }

    // A client that has completed its key exchange, after the two lines of the
    // main thread that follow it. freedBefore counts the sessions that ended
    // since the previous pass of the accept loop.
    std::unique_ptr<Peer> connectClient(int freedBefore = 0) {
        auto client = newClient();
        EXPECT_TRUE(client->exchangeKeys());
        EXPECT_TRUE(linesAre({kClientConnected, threadsFreed(freedBefore)}));
        return client;
    }

    // Five sessions: after the fifth the accept loop finds no free slot.
    std::vector<std::unique_ptr<Peer>> openFiveSessions() {
        std::vector<std::unique_ptr<Peer>> clients;
        for (int i = 0; i < 4; ++i) clients.push_back(connectClient());
        clients.push_back(newClient());
        EXPECT_TRUE(clients.back()->exchangeKeys());
        EXPECT_TRUE(linesAre({kClientConnected, kServerSleeping}));
        return clients;
    }

    // The request is echoed byte for byte and the worker's one log line shows
    // it as shown (by default, as it is).
    ::testing::AssertionResult echoes(Peer& client, int workerId, const std::string& request,
                                      const std::optional<std::string>& shown = std::nullopt) {
        const std::string reply = client.request(request);
        ::testing::AssertionResult log = linesAre({received(workerId, shown.value_or(request))});
        if (reply == kEchoPrefix + request) return log;
        return ::testing::AssertionFailure()
               << "reply \"" << reply << "\"; log " << (log ? "as expected" : log.message());
    }

    // SIGINT, its line, and both handle lists released with these counts.
    ::testing::AssertionResult interruptReleases(int running, int stopped) {
        process().signal(SIGINT);
        std::vector<std::string> lines = releaseLines(running, stopped);
        lines.insert(lines.begin(), kExiting);
        return linesAre(lines);
    }

    ::testing::AssertionResult exitsWith(int status) {
        std::optional<int> got = process().wait(kExitWait);
        if (got != status)
            return ::testing::AssertionFailure() << "exit status " << (got ? std::to_string(*got) : "none");
        std::string rest = process().readToEnd(1s);
        if (!rest.empty()) return ::testing::AssertionFailure() << "further output: " << rest;
        return ::testing::AssertionSuccess();
    }

    WorkDir work;
    int port = testsupport::freePort();
    std::unique_ptr<ServerProcess> server;
};

TEST_F(ServerTest, EchoesEveryOtherRequestByteForByte) {
    startServer();
    auto client = connectClient();
    // The log shows a request's control bytes as escapes, so that it stays
    // one line; the reply carries them unchanged.
    struct Case {
        std::string request;
        std::string shown;
    };
    const std::vector<Case> requests = {
        {"hello", "hello"},
        {"", ""},
        {std::string("zero\0byte", 9), "zero\\x00byte"},
        {"line\nbreak\r\n", "line\\nbreak\\r\\n"},
        {"Exit", "Exit"},
        {"exit ", "exit "},
        {"exit\n", "exit\\n"},
        {" exit", " exit"},
        {"test\n", "test\\n"},
        {"TEST", "TEST"},
    };
    for (const Case& c : requests) {
        SCOPED_TRACE(c.shown);
        EXPECT_TRUE(echoes(*client, 0, c.request, c.shown));
    }
}

TEST_F(ServerTest, CountsTestPayloadsWithoutTakingThemAsCommands) {
    startServer();
    auto client = connectClient();
    const std::vector<std::string> payloads = {"", kExitCommand, kTestCommand, std::string(1 << 20, '\x5a')};
    for (const std::string& payload : payloads) {
        SCOPED_TRACE(payload.size());
        client->send(kTestCommand);
        EXPECT_EQ(client->request(payload), kAckReply);
        EXPECT_EQ(nextLine(), receivedBytes(static_cast<long>(payload.size())));
    }
    EXPECT_TRUE(echoes(*client, 0, "still here"));
}

TEST_F(ServerTest, ExitIsAnsweredWithOkAndEndsTheSession) {
    startServer();
    auto client = connectClient();
    EXPECT_EQ(client->request(kExitCommand), kOkReply);
    EXPECT_EQ(nextLine(), terminated(0));
    EXPECT_TRUE(client->seesOrderlyEnd());

    // The next pass of the accept loop frees the finished worker's handle.
    auto next = connectClient(1);
    EXPECT_TRUE(echoes(*next, 1, "again"));
}

TEST_F(ServerTest, ClientThatVanishesEndsOnlyItsOwnSession) {
    startServer();
    struct Vanishing {
        const char* how;
        void (*leave)(Peer&);
    } cases[] = {
        {"between requests", [](Peer&) {}},
        {"inside a message", [](Peer& c) { c.socket().writeExact("\x01\x02\x03\x04\x05", 5); }},
        {"before its test payload", [](Peer& c) { c.send(kTestCommand); }},
    };
    auto bystander = connectClient();
    int id = 1;
    for (const Vanishing& vanishing : cases) {
        SCOPED_TRACE(vanishing.how);
        auto client = connectClient(id > 1 ? 1 : 0);
        EXPECT_TRUE(echoes(*client, id, "bye soon"));
        vanishing.leave(*client);
        client->close();
        ASSERT_TRUE(linesAre({kReadFailed, kClosedUnexpectedly, terminated(id)}));
        ++id;
    }
    EXPECT_TRUE(echoes(*bystander, 0, "still served"));
}

// A failed exchange writes no pass line of its own: each cause is counted in
// a burst, a line when it begins and one with its count a quiet second later.
TEST_F(ServerTest, FailedKeyExchangesAreCountedInBurstsAndUseNoWorkerId) {
    startServer();
    auto first = connectClient();
    EXPECT_TRUE(echoes(*first, 0, "one"));

    struct Dropped {
        const char* how;
        void (*misbehave)(Peer&);
    } cases[] = {
        {"closes at once", [](Peer&) {}},
        {"sends no public key", [](Peer& c) { EXPECT_TRUE(c.receiveServerKey()); }},
        {"sends a public key that is no key",
         [](Peer& c) {
             EXPECT_TRUE(c.receiveServerKey());
             c.socket().sendPlain("not a key");
         }},
        {"sends a malformed session-key block",
         [](Peer& c) {
             EXPECT_TRUE(c.exchangeKeysBeforeOwnBlock());
             std::string junk(128, '\x01');
             c.socket().writeExact(junk.data(), 128);
         }},
    };
    for (const Dropped& dropped : cases) {
        SCOPED_TRACE(dropped.how);
        Peer client(port, kClientWait);
        dropped.misbehave(client);
        client.close();
    }
    long counted = 0;
    while (counted < static_cast<long>(std::size(cases))) {
        const std::string line = nextLine();
        ASSERT_TRUE(isBurstLine(line)) << line;
        const std::size_t end = line.find(" connections: ");
        if (line.rfind("TCP: Refused ", 0) == 0) counted += std::stol(line.substr(13, end - 13));
    }
    EXPECT_EQ(counted, static_cast<long>(std::size(cases)));

    auto second = connectClient();
    EXPECT_TRUE(echoes(*second, 1, "two"));
    EXPECT_TRUE(echoes(*first, 0, "three"));
}

// Waits out the key exchange's 10-second time-out: that wait is the point.
// The exchanges run side by side, so a client that comes meanwhile is served
// at once, and the stalled one is dropped at its own deadline.
TEST_F(ServerTest, PeerThatStallsBeforeItsSessionKeyIsDroppedAfterTheTimeOutWhileOthersAreServed) {
    startServer();
    Peer stalled(port, kClientWait);
    ASSERT_TRUE(stalled.exchangeKeysBeforeOwnBlock());
    Peer next(port, kClientWait);

    ASSERT_TRUE(next.exchangeKeys());
    ASSERT_TRUE(linesAre({kClientConnected, threadsFreed(0)}));
    EXPECT_TRUE(echoes(next, 0, "beside the stall"));
    EXPECT_TRUE(stalled.closedByServer(30s));
    EXPECT_EQ(nextLine(), refusingConnections("the key exchange was not done 10 s after the accept"));
    EXPECT_EQ(nextLine(), refusedConnections(1, "the key exchange was not done 10 s after the accept"));
    EXPECT_EQ(stalled.bytesSeen(), 0u);
}

// Whether a client with the peers' key gets through its exchange and a
// request, tried again until it does as wanted or the wait is over: the
// server looks at its allow-list again at most once a second.
bool servedAsWantedWithin(int port, bool wanted, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        Peer client(port, kClientWait);
        const bool served =
            client.exchangeKeys() && client.request("hello") == kEchoPrefix + std::string("hello");
        if (served == wanted || std::chrono::steady_clock::now() >= until) return served == wanted;
        std::this_thread::sleep_for(100ms);
    }
}

TEST_F(ServerTest, AnAllowListEditedWhileTheServerRunsTakesEffect) {
    const std::string list = work.file("bin/authorized_clients");
    testsupport::writeFile(list, "# no one yet\n");
    startServer();
    const std::string peers = fingerprintOf(*Peer(port, kClientWait).socket().getPublicKey());
    EXPECT_TRUE(servedAsWantedWithin(port, false, 0s)) << "a client the list does not name was served";

    struct Edit {
        const char* what;
        std::function<void()> apply;
        bool served;
    };
    const std::vector<Edit> edits = {
        {"the peers' key added", [&] { testsupport::writeFile(list, "# the office\n" + peers + "\n"); },
         true},
        {"replaced by a list of someone else",
         [&] {
             testsupport::writeFile(list + ".new", "SHA256:" + std::string(43, 'x') + "\n");
             ASSERT_EQ(::rename((list + ".new").c_str(), list.c_str()), 0);
         },
         false},
        {"removed", [&] { ASSERT_EQ(::unlink(list.c_str()), 0); }, true},
        {"back without the peers' key", [&] { testsupport::writeFile(list, "# no one\n"); }, false},
    };
    for (const Edit& edit : edits) {
        SCOPED_TRACE(edit.what);
        edit.apply();
        EXPECT_TRUE(servedAsWantedWithin(port, edit.served, testsupport::bounded(30s)));
    }
    std::vector<std::string> seen;
    EXPECT_TRUE(server->readUntil(refusedUnlisted(peers), seen, testsupport::bounded(30s)));
}

TEST_F(ServerTest, SixthClientIsServedOnceASessionEnds) {
    startServer();
    auto clients = openFiveSessions();
    Peer sixth(port, kClientWait);  // waits in the listen queue, unanswered

    EXPECT_EQ(clients[2]->request(kExitCommand), kOkReply);
    ASSERT_TRUE(linesAre({terminated(2), threadsFreed(1)}));
    ASSERT_TRUE(sixth.exchangeKeys());
    ASSERT_TRUE(linesAre({kClientConnected, kServerSleeping}));

    EXPECT_TRUE(echoes(sixth, 5, "hi"));
    // Sleeping goes on without further lines; every other session still works.
    for (int id : {0, 1, 3, 4}) EXPECT_TRUE(echoes(*clients[id], id, "ping"));
}

TEST_F(ServerTest, WorkerThatCannotStartGivesItsSlotBack) {
    // Thread stacks take their default size from the stack limit; one far
    // beyond the machine's memory makes every worker start fail.
    const std::string launcher = work.file("server-without-threads");
    testsupport::writeFile(launcher,
                           std::string("#!/bin/sh\nulimit -s 100000000 && exec '") + SERVER_BINARY + "'\n");
    ASSERT_EQ(::chmod(launcher.c_str(), 0755), 0);
    work.writeConfig(port);
    launch(launcher);
    // The start says so, and goes on.
    ASSERT_EQ(firstLineAfterStart(),
              "TCP: Could start only 0 of 5 session threads: a session past them "
              "that cannot start one is refused");
    ASSERT_TRUE(linesAre({threadsFreed(0)}));

    // More failures than there are slots: none of them may keep one. No
    // worker ran, so no client was connected.
    for (int attempt = 0; attempt < 6; ++attempt) {
        SCOPED_TRACE(attempt);
        Peer client(port, kClientWait);
        ASSERT_TRUE(client.exchangeKeys());
        ASSERT_TRUE(linesAre({kCouldNotStartWorker, threadsFreed(0)}));
        EXPECT_TRUE(client.seesOrderlyEnd());
    }
    ASSERT_TRUE(interruptReleases(0, 0));
    ASSERT_TRUE(exitsWith(0));
}

TEST_F(ServerTest, SigintWhileWaitingForClientsEndsWithStatus0) {
    startServer();
    ASSERT_TRUE(interruptReleases(0, 0));
    ASSERT_TRUE(exitsWith(0));
}

TEST_F(ServerTest, SigintReleasesOpenAndFinishedSessionsAndCutsOpenOnesOff) {
    startServer();
    auto open = connectClient();
    auto finished = connectClient();
    EXPECT_EQ(finished->request(kExitCommand), kOkReply);
    EXPECT_EQ(nextLine(), terminated(1));

    ASSERT_TRUE(interruptReleases(1, 1));
    ASSERT_TRUE(exitsWith(0));
    EXPECT_TRUE(open->seesOrderlyEnd());
}

TEST_F(ServerTest, SigintWhileFiveSessionsAreOpenEndsTheSleep) {
    startServer();
    auto clients = openFiveSessions();
    // A sleeping server stays quiet: its wait wakes up now and then to look
    // for a stop, and that is no event worth a line.
    EXPECT_EQ(process().readLine(500ms), std::nullopt);
    ASSERT_TRUE(interruptReleases(5, 0));
    ASSERT_TRUE(exitsWith(0));
    for (auto& client : clients) EXPECT_TRUE(client->seesOrderlyEnd());
}

TEST_F(ServerTest, SessionsEndingDuringShutdownDoNotDisturbTheExit) {
    startServer();
    auto clients = openFiveSessions();
    ASSERT_TRUE(interruptReleases(5, 0));
    // Their workers now finish while the server object goes away; whether
    // they get to log before the process ends is a race, the status is not.
    for (auto& client : clients) client->close();
    EXPECT_EQ(process().wait(kExitWait), std::optional<int>(0));
}

TEST_F(ServerTest, SecondSigintOnlyRepeatsItsLine) {
    startServer();
    // The main thread is inside a key exchange when the signals come: the
    // first cuts it off, the second comes during or after the shutdown.
    Peer client(port, kClientWait);
    ASSERT_TRUE(client.receiveServerKey());
    process().signal(SIGINT);
    EXPECT_EQ(nextLine(), kExiting);
    process().signal(SIGINT);

    EXPECT_TRUE(client.closedByServer(kClientWait)) << "the exchange under way was not cut off";
    EXPECT_EQ(process().wait(kExitWait), std::optional<int>(0));
    std::vector<std::string> rest = testsupport::linesOf(process().readToEnd(1s));
    // Printed once more if it came before the end, wherever it fell.
    auto again = std::find(rest.begin(), rest.end(), kExiting);
    if (again != rest.end()) rest.erase(again);
    EXPECT_EQ(rest, releaseLines(0, 0));
}

TEST_F(ServerTest, UnusableConfigurationEndsWithStatus255) {
    struct Case {
        const char* what;
        const char* fileText;  // null: no socket.conf
        std::vector<std::string> lines;
    } cases[] = {
        {"missing file", nullptr, {kConfigFileMissing, kConfigNotLoaded}},
        {"port 0", "bind-ip = 127.0.0.1\nport = 0\n", {kConfigNotLoaded}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.fileText) testsupport::writeFile(work.file("socket.conf"), c.fileText);
        launch();
        ASSERT_TRUE(linesAre(c.lines));
        ASSERT_TRUE(exitsWith(255));
    }
}

// A supervisor must see that the server could not start: status 255, as
// for a configuration that cannot be loaded.
TEST_F(ServerTest, AddressThatCannotBeBoundReportsTheBindFailureWithStatus255) {
    TCPSocket occupant;
    occupant.create();
    occupant.bind("127.0.0.1", port);
    occupant.listen(1);
    struct Case {
        const char* what;
        std::string address;
        std::string reason;  // the end of the cause line on standard error
    } cases[] = {
        {"port in use", "127.0.0.1", "Address already in use"},
        {"host name", "localhost", "not an IPv4 address in dotted-quad form"},
        {"quad with text behind it", "127.0.0.1x", "not an IPv4 address in dotted-quad form"},
        {"part above 255", "999.1.1.1", "not an IPv4 address in dotted-quad form"},
        {"address not on this host", "192.0.2.1", "Cannot assign requested address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int tried = c.address == "127.0.0.1" ? port : testsupport::freePort();
        testsupport::writeFile(work.file("socket.conf"),
                               "bind-ip = " + c.address + "\nport = " + std::to_string(tried) + "\n");
        testsupport::writeFile(work.file("server.stderr"), "");
        launch();
        EXPECT_EQ(firstLineAfterStart(), bindFailed(c.address, tried));
        ASSERT_TRUE(exitsWith(255));
        EXPECT_EQ(testsupport::causeLines(server->errors(), "server"),
                  "server: " + bindFailed(c.address, tried).substr(5) + ": " + c.reason + "\n");
    }
    occupant.close();
}

TEST_F(ServerTest, KeyFilesThatCannotBeWrittenEndWithStatus255) {
    testsupport::removeTree(work.file("bin"));
    work.writeConfig(port);
    launch();
    EXPECT_EQ(nextLine(60s), keyFileNotWritten("bin/private.key"));
    ASSERT_TRUE(exitsWith(255));
}

std::set<std::string> entriesOf(const std::string& directory) {
    std::set<std::string> names;
    if (DIR* dir = ::opendir(directory.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.insert(name);
        }
        ::closedir(dir);
    }
    return names;
}

std::string replacedPort(std::string text, int port) {
    const std::string placeholder = "{port}";
    for (std::size_t at; (at = text.find(placeholder)) != std::string::npos;)
        text.replace(at, placeholder.size(), std::to_string(port));
    return text;
}

// "server: <prefix><line>" for each line, as standard error shows them.
std::string causeLinesOf(const std::string& prefix, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += "server: " + prefix + line + "\n";
    return text;
}

struct CheckOutcome {
    std::optional<int> status;
    std::string out;
    std::string err;
};

// `server --check` in dir, to its end.
CheckOutcome runCheck(const WorkDir& dir) {
    Process check(testsupport::serverBinary(), dir.path(), {"--check"});
    check.closeStdin();
    CheckOutcome outcome;
    outcome.out = check.readToEnd(testsupport::bounded(30s));
    outcome.status = check.wait(testsupport::bounded(30s));
    outcome.err = check.stderrText();
    return outcome;
}

const std::string kNoKeyPairYet = "server: no key pair in bin yet; a start makes one\n";

// Each mistake in socket.conf: the warnings that every start gives on
// standard error with their lines, the start going on or refused as before;
// and what --check says of the same file in a directory of its own, where
// it makes nothing, not even a lock file.
TEST_F(ServerTest, ConfigurationMistakesAreWarnedOfWithTheirLinesAndCheckedWithoutAStart) {
    const std::string address = "bind-ip = 127.0.0.1\n";
    struct Case {
        const char* what;
        std::string text;  // {port} stands for the port
        std::vector<std::string> warnings;
        std::vector<std::string> refusals;  // none: the server starts
        std::vector<std::string> refusedLog = {};
    };
    const std::vector<Case> cases = {
        {"a misspelled key",
         address + "port = {port}\nsession-idle-limt = 30\n",
         {"line 3: unknown entry \"session-idle-limt\", ignored (did you mean session-idle-limit?)"},
         {}},
        {"an unknown key",
         address + "port = {port}\ncolour = blue\n",
         {"line 3: unknown entry \"colour\", ignored"},
         {}},
        {"a comment after a value, and the entry it spoils",
         address + "port = {port} # the port\nsession-idle-limit = 30\n",
         {"line 2: text after the value of port, \"# the port\", ignored",
          "line 3: entry \"session-idle-limit\" not taken: the text left over on line 2 runs into its key"},
         {}},
        {"text after a value, and the port it spoils",
         "bind-ip = 127.0.0.1 office\nport = {port}\n",
         {"line 1: text after the value of bind-ip, \"office\", ignored",
          "line 2: entry \"port\" not taken: the text left over on line 1 runs into its key"},
         {"no port entry"},
         {kConfigNotLoaded}},
        {"a line the grammar cannot read",
         address + "port = {port}\nthe end\n",
         {"line 3: \"the end\" is not key = value, ignored"},
         {}},
        {"a comment line with blanks before its '#'",
         " \t# the office\n" + address + "port = {port}\n",
         {},
         {}},
        {"a '#' in the middle of a line",
         address + "port = {port}\nsession-idle-limit # seconds = 30\n",
         {"line 3: unknown entry \"session-idle-limit#seconds\", ignored"},
         {}},
        {"a bad value",
         address + "port = {port}\nsession-idle-limit = soon\n",
         {},
         {"line 3: session-idle-limit is not a number of seconds: soon"},
         {"TCP: session-idle-limit is not a number of seconds: soon", kConfigNotLoaded}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = replacedPort(c.text, port);
        testsupport::writeFile(work.file("socket.conf"), text);
        testsupport::writeFile(work.file("server.stderr"), "");
        launch();
        const std::string warnings = causeLinesOf(work.file("socket.conf") + ": ", c.warnings);
        if (c.refusals.empty()) {
            ASSERT_EQ(firstLineAfterStart(), threadsFreed(0));
            EXPECT_EQ(testsupport::causeLines(server->errors(), "server"), warnings);
            ASSERT_TRUE(interruptReleases(0, 0));
            ASSERT_TRUE(exitsWith(0));
        } else {
            ASSERT_TRUE(linesAre(c.refusedLog));
            ASSERT_TRUE(exitsWith(255));
            // Then the cause line of the refusal, as before.
            EXPECT_EQ(testsupport::causeLines(server->errors(), "server").rfind(warnings, 0), 0u)
                << server->errors();
        }

        WorkDir checked;
        testsupport::writeFile(checked.file("socket.conf"), text);
        const CheckOutcome check = runCheck(checked);
        EXPECT_EQ(check.status, c.refusals.empty() ? 0 : 1);
        EXPECT_EQ(check.err, causeLinesOf(checked.file("socket.conf") + ": ", c.warnings) +
                                 causeLinesOf(checked.file("socket.conf") + ": ", c.refusals) +
                                 kNoKeyPairYet);
        EXPECT_EQ(check.out.rfind(c.refusals.empty() ? "check: a start would go ahead ("
                                                     : "check: a start would be refused (",
                                  0),
                  0u)
            << check.out;
        EXPECT_EQ(entriesOf(checked.path()), (std::set<std::string>{"bin", "socket.conf", "server.stderr"}));
        EXPECT_EQ(entriesOf(checked.file("bin")), std::set<std::string>{});
    }
}

// --check reads the key pair a start has made and says what a start would
// do about it, leaving every file as it found it.
TEST_F(ServerTest, CheckTellsWhatAStartWouldDoWithTheKeyPairAndChangesNothing) {
    startServer();
    ASSERT_TRUE(interruptReleases(0, 0));
    ASSERT_TRUE(exitsWith(0));
    const std::string bin = work.file("bin");
    struct Case {
        const char* what;
        std::function<void(const WorkDir&)> change;
        std::string err;
        int status;
    };
    const std::vector<Case> cases = {
        {"the pair a start made", [](const WorkDir&) {}, "", 0},
        {"a private key that others may read",
         [](const WorkDir& dir) { ::chmod(dir.file("bin/private.key").c_str(), 0644); },
         "server: Private key file bin/private.key is open to others (mode 0644); a start makes it 0600\n",
         0},
        {"a lone private key",
         [](const WorkDir& dir) { testsupport::removeTree(dir.file("bin/public.key")); },
         "server: public key file bin/public.key is missing; a start writes it again from bin/private.key\n",
         0},
        {"a private key that cannot be read",
         [](const WorkDir& dir) {
             testsupport::removeTree(dir.file("bin/private.key"));
             ::mkdir(dir.file("bin/private.key").c_str(), 0700);
         },
         "server: Could not read key file bin/private.key: Is a directory\n", 1},
        {"no bin/", [](const WorkDir& dir) { testsupport::removeTree(dir.file("bin")); },
         kNoKeyPairYet +
             "server: Could not write key file bin/private.key: No such file or directory; create the "
             "directory {dir}/bin (mkdir bin) or pass --dir DIR\n",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WorkDir checked;
        testsupport::writeFile(checked.file("socket.conf"), testsupport::readFile(work.file("socket.conf")));
        for (const char* file : {"bin/public.key", "bin/private.key"}) {
            testsupport::writeFile(checked.file(file), testsupport::readFile(work.file(file)));
            ::chmod(checked.file(file).c_str(), 0600);
        }
        c.change(checked);
        struct stat before {};
        ::stat(checked.file("bin/private.key").c_str(), &before);
        const std::set<std::string> files = entriesOf(checked.file("bin"));
        const CheckOutcome check = runCheck(checked);
        std::string err = c.err;
        const std::size_t at = err.find("{dir}");
        if (at != std::string::npos) err.replace(at, 5, checked.path());
        EXPECT_EQ(check.err, err);
        EXPECT_EQ(check.status, c.status);
        EXPECT_EQ(entriesOf(checked.file("bin")), files);
        struct stat after {};
        ::stat(checked.file("bin/private.key").c_str(), &after);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_mtime, before.st_mtime);
    }
}

// --check reads the replay record, the TLS identity and the ports a start
// would take, and says what a start would do about each, leaving every file
// as it found it and no port bound.
TEST_F(ServerTest, CheckTellsWhatAStartWouldDoWithTheReplayRecordTheTlsIdentityAndThePorts) {
    startServer();
    ASSERT_TRUE(interruptReleases(0, 0));
    ASSERT_TRUE(exitsWith(0));
    const std::string record = "bin/seen_key_blocks";
    const std::string otherPair = "SHA256:AXcC0tpN5QMLkTH2o6/j2szm+816l/XiGSn9QWbPAbM";
    const std::string entry = ReplayRecord::entryLine(Digest16{1, 2});
    const std::string damagedLine =
        "server: The replay record bin/seen_key_blocks is damaged ({where}); it is left as it is for a look: "
        "restore it from a backup or move it away\n";
    auto damaged = [&](const std::string& where) {
        std::string line = damagedLine;
        return line.replace(line.find("{where}"), 7, where);
    };
    auto append = [](const WorkDir& dir, const std::string& file, const std::string& text) {
        testsupport::writeFile(dir.file(file), testsupport::readFile(dir.file(file)) + text);
    };
    testsupport::RawListener held;  // a port a running server holds
    struct Case {
        const char* what;
        std::function<void(const WorkDir&)> change;
        std::string entries;  // after bind-ip and port
        std::string err;
        int status;
        int port = 0;  // none: the fixture's, free again
    };
    const std::vector<Case> cases = {
        {"the record a start made, with an entry", [&](const WorkDir& dir) { append(dir, record, entry); },
         "", "", 0},
        {"an entry that is not as the record writes it",
         [&](const WorkDir& dir) { append(dir, record, entry + std::string(entry.size() - 1, 'f') + "\n"); },
         "", damaged("line 3"), 1},
        {"a last entry cut short", [&](const WorkDir& dir) { append(dir, record, entry.substr(0, 10)); }, "",
         "server: the last entry of the replay record bin/seen_key_blocks was cut short; a start cuts it "
         "back\n",
         0},
        {"a first line that names no pair",
         [&](const WorkDir& dir) { testsupport::writeFile(dir.file(record), "not a record\n"); }, "",
         damaged("its first line"), 1},
        {"a record that others may change",
         [&](const WorkDir& dir) { ::chmod(dir.file(record).c_str(), 0666); }, "",
         "server: Replay record file bin/seen_key_blocks is open to others (mode 0666); a start makes it "
         "0644\n",
         0},
        {"the record of another pair",
         [&](const WorkDir& dir) {
             testsupport::writeFile(dir.file(record), ReplayRecord::headerLine(otherPair));
         },
         "",
         "server: the replay record bin/seen_key_blocks is of key pair " + otherPair +
             "; a start keeps it as " + ReplayRecord::keptPathFor(record, otherPair) + "\n",
         0},
        {"the record of another pair, which is also kept under its own name",
         [&](const WorkDir& dir) {
             testsupport::writeFile(dir.file(record), ReplayRecord::headerLine(otherPair));
             testsupport::writeFile(dir.file(ReplayRecord::keptPathFor(record, otherPair)),
                                    ReplayRecord::headerLine(otherPair));
         },
         "",
         "server: Could not set up the replay record bin/seen_key_blocks: the record of its pair is also " +
             ReplayRecord::keptPathFor(record, otherPair) + "\n",
         1},
        // A store out of reach only makes a start turn clients away; the
        // record, which the start does not read, is not looked at.
        {"a replay store instead of the record, out of reach",
         [&](const WorkDir& dir) { testsupport::writeFile(dir.file(record), "not a record\n"); },
         "replay-store = postgresql:///replay?host=/nonexistent/socket-dir\n",
         "server: Replay store unreachable: connection to server on socket "
         "\"/nonexistent/socket-dir/.s.PGSQL.5432\" failed: No such file or directory  Is the server running "
         "locally and accepting connections on that socket?\n",
         0},
        {"a record that the replay store has taken over",
         [](const WorkDir& dir) { testsupport::writeFile(dir.file("bin/seen_key_blocks.in-store"), ""); }, "",
         "server: The replay record of this server is in the replay store that bin/seen_key_blocks.in-store "
         "names: set replay-store to that store in socket.conf again; the file record would admit every "
         "session recorded there\n",
         1},
        {"a tls-port without a TLS identity yet", [](const WorkDir&) {}, "tls-port = {free}\n",
         "server: TLS identity: no key pair in bin yet; a start makes one\n", 0},
        {"a TLS private key that cannot be read",
         [](const WorkDir& dir) { ::mkdir(dir.file("bin/tls_private.key").c_str(), 0700); },
         "tls-port = {free}\n",
         "server: TLS identity: Could not read key file bin/tls_private.key: Is a directory\n", 1},
        {"a port that a running server holds", [](const WorkDir&) {}, "",
         "server: Could not bind to address 127.0.0.1 on port {held}: Address already in use\n", 1,
         held.port()},
        {"a tls-port that a running server holds", [](const WorkDir&) {}, "tls-port = {held}\n",
         "server: TLS identity: no key pair in bin yet; a start makes one\n"
         "server: Could not bind to address 127.0.0.1 on port {held}: Address already in use\n",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int free = testsupport::freePort();
        auto withPorts = [&](std::string text) {
            for (const auto& [name, number] :
                 {std::pair<std::string, int>{"{free}", free}, {"{held}", held.port()}})
                for (std::size_t at; (at = text.find(name)) != std::string::npos;)
                    text.replace(at, name.size(), std::to_string(number));
            return text;
        };
        WorkDir checked;
        testsupport::writeFile(checked.file("socket.conf"),
                               "bind-ip = 127.0.0.1\nport = " + std::to_string(c.port != 0 ? c.port : port) +
                                   "\n" + withPorts(c.entries));
        for (const std::string& file :
             std::vector<std::string>{"bin/public.key", "bin/private.key", record}) {
            testsupport::writeFile(checked.file(file), testsupport::readFile(work.file(file)));
            ::chmod(checked.file(file).c_str(), 0600);
        }
        c.change(checked);
        struct stat before {};
        ::stat(checked.file(record).c_str(), &before);
        const std::set<std::string> files = entriesOf(checked.file("bin"));
        const CheckOutcome check = runCheck(checked);
        EXPECT_EQ(check.err, withPorts(c.err));
        EXPECT_EQ(check.status, c.status);
        EXPECT_EQ(entriesOf(checked.file("bin")), files);
        struct stat after {};
        ::stat(checked.file(record).c_str(), &after);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mtime, before.st_mtime);
    }
    // Nothing of the check holds a port afterwards.
    testsupport::RawListener again(port);
    EXPECT_TRUE(again.ok());
}

// log-messages = no: the log says how long each request was, and no text
// of one reaches it.
TEST_F(ServerTest, LogMessagesNoKeepsRequestTextOutOfTheLog) {
    work.setFurtherEntries("log-messages = no\n");
    startServer();
    auto client = connectClient();
    const std::string request = "the secret words";
    EXPECT_EQ(client->request(request), kEchoPrefix + request);
    EXPECT_TRUE(linesAre({"TCP: Worker 0 received 16 bytes"}));
    EXPECT_EQ(client->request(kExitCommand), kOkReply);
    process().signal(SIGINT);
    const std::string rest = process().readToEnd(testsupport::bounded(10s));
    EXPECT_EQ(process().wait(kExitWait), 0);
    EXPECT_EQ(rest.find("secret"), std::string::npos) << rest;
}

// READY=1 on the notification socket is the server's word that it listens:
// a client that connects the moment it arrives is taken. A start that does
// not get to listen sends none.
TEST(Readiness, TheServerSaysReadyOnceItListensAndOnlyThen) {
    struct Case {
        const char* what;
        bool configured;
        bool portTaken;
        bool ready;
    } cases[] = {
        {"listening", true, false, true},
        {"port in use", true, true, false},
        {"no socket.conf", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WorkDir work;
        testsupport::RawListener occupant;
        const int port = c.portTaken ? occupant.port() : testsupport::freePort();
        if (c.configured) work.writeConfig(port);
        testsupport::NotifySocket notifications;
        Process server(testsupport::serverBinary(), work.path(), {}, {notifications.environmentEntry()});
        const bool ready = notifications.awaitReady(server, testsupport::bounded(60s));
        EXPECT_EQ(ready, c.ready) << server.readToEnd(testsupport::bounded(2s));
        if (ready) {
            EXPECT_TRUE(testsupport::rawConnect(port, kClientWait))
                << "READY=1 came before the server listened";
            server.signal(SIGINT);
        }
        EXPECT_EQ(server.wait(testsupport::bounded(30s)), std::optional<int>(c.ready ? 0 : 255));
        EXPECT_EQ(notifications.received(), c.ready ? "READY=1" : "");
    }
}

}  // namespace
