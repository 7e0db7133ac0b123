// SPDX-License-Identifier: MIT
// The client as a script drives it, against real processes on loopback: a
// failure in JSON with its step and cause, said once; pins a script can
// manage; and the client's memory through the largest test a script runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ClientHarness.h"
#include "CommandWords.h"
#include "Loopback.h"
#include "Pins.h"
#include "ServerProcess.h"

#ifdef SERVER_BINARY

namespace {

using namespace clienttest;
using namespace testsupport;

const std::string kOtherKey = "SHA256:AXcC0tpN5QMLkTH2o6/j2szm+816l/XiGSn9QWbPAbM";

struct Ended {
    std::optional<int> status;
    std::string out;
    std::string err;
};

// Runs binary in dir with nothing on its standard input, to its end.
Ended runToEnd(const WorkDir& dir, const std::vector<std::string>& arguments,
               const std::string& binary = clientBinary(), Millis limit = bounded(60s)) {
    Process process(binary, dir.path(), arguments);
    process.closeStdin();
    Ended ended;
    ended.out = process.readToEnd(limit);
    ended.status = process.wait(bounded(30s));
    ended.err = process.stderrText();
    return ended;
}

std::vector<std::string> scriptArguments(int port, const std::vector<std::string>& more = {}) {
    std::vector<std::string> arguments = {"-q", "--json", "--test", "1"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    arguments.push_back("127.0.0.1");
    arguments.push_back(std::to_string(port));
    return arguments;
}

std::string failureObject(const std::string& error, const std::string& step, const std::string& cause) {
    return "{\"error\": \"" + error + "\", \"step\": \"" + step + "\", \"cause\": \"" + cause + "\"}\n";
}

// A quiet script's standard error: one cause line, which holds the cause.
void expectOneCauseLineWith(const Ended& ended, const std::string& cause) {
    const std::vector<std::string> lines = linesOf(ended.err);
    ASSERT_EQ(lines.size(), 1u) << ended.err;
    EXPECT_EQ(lines[0].rfind("client: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(cause), std::string::npos) << lines[0];
}

class ClientForScripts : public ::testing::Test {
protected:
    void SetUp() override {
        giveServerKeys(serverDir);
        server = std::make_unique<ServerProcess>(serverDir, port);
        ASSERT_TRUE(server->ready()) << server->process().unread();
    }

    void TearDown() override {
        server->process().signal(SIGINT);
        server->process().wait(bounded(10s));
        EXPECT_EQ(server->errors(), "");
    }

    std::string serverKey() const { return fingerprintOfKeyFile(serverPublicKeyFile()); }

    WorkDir serverDir;
    int port = freePort();
    std::unique_ptr<ServerProcess> server;
};

// Each way a run can fail, as a script reads it: one object on standard
// output, and on standard error the cause line alone, once.
TEST_F(ClientForScripts, EachFailureIsOneObjectWithItsStepAndCause) {
    struct Case {
        const char* name;
        // Sets up the client's directory; the port to connect to.
        std::function<int(const WorkDir& dir)> setUp;
        std::string error;
        std::string step;
        std::function<std::string(const WorkDir& dir, int port)> cause;
        std::vector<std::string> more = {};
        // What the cause line says beside the cause.
        std::string causeLineAlso = "";
    };
    auto fixed = [](std::string cause) { return [cause](const WorkDir&, int) { return cause; }; };
    RefusingPort refusing;
    RawListener silent;  // accepts into its queue and never says a word
    WorkDir listedDir;
    giveServerKeys(listedDir);
    writeFile(listedDir.file("bin/authorized_clients"), kOtherKey + "\n");
    ServerProcess allowList(listedDir, freePort());
    ASSERT_TRUE(allowList.ready());
    const std::vector<Case> cases = {
        {"no bin/ for the key files",
         [&](const WorkDir& dir) {
             std::filesystem::remove_all(dir.file("bin"));
             return port;
         },
         "TCP: Could not write key file bin/private_client.key", "keys", fixed("No such file or directory")},
        {"refused: nothing listens", [&](const WorkDir&) { return refusing.port(); },
         "Could not connect to 127.0.0.1 on port {port}", "connect", fixed("Connection refused")},
        {"timed out: a listener that never answers",
         [&](const WorkDir&) { return silent.port(); },
         "Error exchanging keys",
         "exchange",
         fixed("timed out"),
         {"--timeout", "1"},
         "key exchange failed at receivePublicKey: failed (timed out); the server may be serving its five "
         "clients"},
        {"a pin mismatch",
         [&](const WorkDir& dir) {
             writeFile(dir.file("bin/known_servers"),
                       "127.0.0.1 " + std::to_string(port) + " " + kOtherKey + "\n");
             return port;
         },
         "Error exchanging keys", "pin",
         [&](const WorkDir& dir, int at) {
             return "Server key mismatch: 127.0.0.1 port " + std::to_string(at) + " shows the key " +
                    serverKey() + ", but line 1 of " + dir.file("bin/known_servers") + " pins " + kOtherKey +
                    ". If the server's key was changed on purpose, remove its pins with 'client --forget "
                    "127.0.0.1 " +
                    std::to_string(at) + "' and connect again.";
         }},
        {"refused by the server: an allow-list without the client",
         [&](const WorkDir&) { return allowList.port(); }, "Error exchanging keys", "exchange",
         fixed("the peer closed the connection")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkDir dir;
        giveClientKeys(dir);
        const int at = c.setUp(dir);
        const Ended ended = runToEnd(dir, scriptArguments(at, c.more));
        EXPECT_EQ(ended.status, std::optional<int>(255));
        const std::string cause = c.cause(dir, at);
        EXPECT_EQ(ended.out, failureObject(withPort(c.error, at), c.step, cause));
        expectOneCauseLineWith(ended, cause);
        if (!c.causeLineAlso.empty()) expectOneCauseLineWith(ended, c.causeLineAlso);
    }
}

// --timeout bounds the connect and the key exchange of either protocol, not
// only the replies: a listener whose queue never takes the connection and
// one that never speaks are both given up on, each with its step and the
// system's reason. The bound asserted is far above the 2 s asked for and far
// below both the system's own for a connect (over two minutes) and the
// exchange's own 10 s.
TEST(ClientWithATimeout, GivesUpOnTheConnectAndTheExchangeWithinIt) {
    FullListenQueue full;
    ASSERT_TRUE(full.full()) << "the listen queue was not seen to fill";
    RawListener silent;  // accepts into its queue and never says a word
    struct Case {
        const char* name;
        int port;
        std::vector<std::string> more;
        std::string error;
        std::string step;
        std::string cause;
        std::string causeLine;
    };
    const std::vector<Case> cases = {
        {"a full listen queue",
         full.port(),
         {},
         "Could not connect to 127.0.0.1 on port {port}",
         "connect",
         "Connection timed out",
         "Could not connect to 127.0.0.1 on port {port}: Connection timed out"},
        {"a port that never speaks the fixed wire",
         silent.port(),
         {},
         "Error exchanging keys",
         "exchange",
         "timed out",
         "key exchange failed at receivePublicKey: failed (timed out); the server may be serving its five "
         "clients"},
        {"a port that never speaks TLS",
         silent.port(),
         {"--tls"},
         "TLS handshake failed",
         "exchange",
         "timed out",
         "the TLS handshake did not end within 2 seconds; the server may be serving its five clients"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkDir dir;
        giveClientKeys(dir);
        std::vector<std::string> more = c.more;
        more.insert(more.end(), {"--timeout", "2"});
        const auto start = std::chrono::steady_clock::now();
        const Ended ended = runToEnd(dir, scriptArguments(c.port, more));
        EXPECT_LT(std::chrono::steady_clock::now() - start, bounded(8s));
        EXPECT_EQ(ended.status, std::optional<int>(255));
        EXPECT_EQ(ended.out, failureObject(withPort(c.error, c.port), c.step, c.cause));
        expectOneCauseLineWith(ended, withPort(c.causeLine, c.port));
    }
}

// A connect that finds no route: in a network namespace of its own, whose
// loopback is down, 127.0.0.1 cannot be reached.
TEST(ClientForScriptsWithoutARoute, ReportsTheConnectAndTheSystemsReason) {
    WorkDir dir;
    giveClientKeys(dir);
    std::vector<std::string> arguments = {"--net", "--", clientBinary()};
    for (const std::string& argument : scriptArguments(5000)) arguments.push_back(argument);
    const Ended ended = runToEnd(dir, arguments, "/usr/bin/unshare");
    if (ended.out.empty() && ended.err.find("unshare") != std::string::npos)
        GTEST_SKIP() << "no network namespace may be made here: " << ended.err;
    EXPECT_EQ(ended.status, std::optional<int>(255));
    EXPECT_EQ(ended.out, failureObject("Could not connect to 127.0.0.1 on port 5000", "connect",
                                       "Network is unreachable"));
    expectOneCauseLineWith(ended, "Network is unreachable");
}

// Without -q a failure in JSON keeps the usual lines on standard error, but
// its cause once: the console's line is in the object.
TEST_F(ClientForScripts, AFailureIsSaidOnceOnStandardError) {
    WorkDir dir;
    giveClientKeys(dir);
    writeFile(dir.file("bin/known_servers"), "127.0.0.1 " + std::to_string(port) + " " + kOtherKey + "\n");
    const Ended ended = runToEnd(dir, {"--json", "--test", "1", "127.0.0.1", std::to_string(port)});
    EXPECT_EQ(ended.status, std::optional<int>(255));
    const std::vector<std::string> lines = linesOf(ended.err);
    ASSERT_EQ(lines.size(), 5u) << ended.err;
    EXPECT_EQ(lines[0], "Created socket");
    EXPECT_EQ(lines[1], "Connected");
    EXPECT_EQ(lines[2].rfind("client: Server key mismatch: ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "Exiting");
    EXPECT_EQ(lines[4], "Socket closed");
}

// A script's first contact is refused with --strict and pins nothing; once
// pinned, the server is taken. A changed key is mended by the command the
// mismatch names, which removes the pins of both protocols and no other.
TEST_F(ClientForScripts, StrictRefusesAFirstContactAndForgetRemovesTheServersPins) {
    WorkDir dir;
    giveClientKeys(dir);
    const std::string pins = dir.file("bin/known_servers");
    const std::string server = "127.0.0.1 port " + std::to_string(port);
    const Ended strict = runToEnd(dir, scriptArguments(port, {"--strict"}));
    EXPECT_EQ(strict.status, std::optional<int>(255));
    EXPECT_EQ(strict.out, failureObject("Error exchanging keys", "pin",
                                        "First contact refused: " + server + " shows the key " + serverKey() +
                                            ", which " + pins +
                                            " does not pin, and --strict accepts only a pinned server"));
    EXPECT_EQ(readFile(pins), "") << "a strict first contact pinned the key";
    EXPECT_EQ(runToEnd(dir, scriptArguments(port)).status, std::optional<int>(0));
    EXPECT_EQ(runToEnd(dir, scriptArguments(port, {"--strict"})).status, std::optional<int>(0));

    // The server's key changed, as far as the pins know; another server's pin stays.
    const std::string other = "127.0.0.1 " + std::to_string(port + 1) + " " + serverKey() + "\n";
    writeFile(pins, other + "127.1 " + std::to_string(port) + " " + kOtherKey + "\n");
    WorkDir elsewhere;
    const std::vector<std::string> fromElsewhere = {"--dir", dir.path(), "127.0.0.1", std::to_string(port)};
    Process mismatched(clientBinary(), elsewhere.path(), fromElsewhere);
    mismatched.write("hello\n");
    mismatched.closeStdin();
    const std::string output = mismatched.readToEnd(bounded(30s));
    EXPECT_EQ(mismatched.wait(bounded(30s)), std::optional<int>(255));
    const std::string forget = "client --dir " + dir.path() + " --forget 127.0.0.1 " + std::to_string(port);
    EXPECT_EQ(output, "Created socket\nConnected\nServer key mismatch: " + server + " shows the key " +
                          serverKey() + ", but line 2 of " + pins + " pins " + kOtherKey +
                          ". If the server's key was changed on purpose, remove its pins with '" + forget +
                          "' and connect again.\nError exchanging keys\nExiting\nSocket closed\n");

    // A pin under TLS as well: a server so pinned is spoken to in TLS alone,
    // so it joins only for the forgetting.
    writeFile(pins, readFile(pins) + "127.0.0.1 " + std::to_string(port) + " " + kOtherKey + " tls\n");
    const std::vector<std::string> forgetArguments = {"--dir", dir.path(), "--forget", "127.0.0.1",
                                                      std::to_string(port)};
    const Ended removed = runToEnd(elsewhere, forgetArguments);
    EXPECT_EQ(removed.status, std::optional<int>(0)) << removed.err;
    EXPECT_EQ(removed.out, "Removed 2 pins of " + server + " from " + pins + "\n");
    EXPECT_EQ(readFile(pins), other);
    const Ended none = runToEnd(elsewhere, forgetArguments);
    EXPECT_EQ(none.status, std::optional<int>(0));
    EXPECT_EQ(none.out, "No pin of " + server + " in " + pins + "\n");

    const Ended again = runToEnd(dir, scriptArguments(port));
    EXPECT_EQ(again.status, std::optional<int>(0)) << again.err;
    EXPECT_EQ(readFile(pins), other + "127.0.0.1 " + std::to_string(port) + " " + serverKey() + "\n");
}

// The payload is made as it goes out: the client's peak memory through a
// 1000 MB test stays within 64 MiB of what it held once connected.
TEST_F(ClientForScripts, AThousandMegabyteTestKeepsTheClientsMemoryBounded) {
    if (!kResidentMemoryMeaningful) GTEST_SKIP() << "resident memory means nothing under a sanitizer";
    WorkDir dir;
    giveClientKeys(dir);
    Process client(clientBinary(), dir.path(), {"--test", "1000", "127.0.0.1", std::to_string(port)});
    client.closeStdin();
    std::vector<std::string> seen;
    ASSERT_TRUE(client.readLinesUntil("Connected", seen, bounded(60s)));
    const long connectedKiB = client.peakResidentKiB();
    ASSERT_TRUE(client.readLinesUntil("Data sent", seen, bounded(300s)));
    const long peakKiB = client.peakResidentKiB();
    EXPECT_EQ(client.wait(bounded(120s)), std::optional<int>(0));
    std::printf("[figures] client peak memory for a 1000 MB test: %.1f MiB, %.1f MiB once connected\n",
                peakKiB / 1024.0, connectedKiB / 1024.0);
    EXPECT_LT(peakKiB - connectedKiB, 64 * 1024)
        << "peak " << peakKiB << " KiB, connected " << connectedKiB << " KiB";
    EXPECT_EQ(client.stderrText(), firstContactNotice("127.0.0.1", port, serverKey()) + "\n")
        << "progress went through a pipe";
}

}  // namespace

#else

TEST(ClientForScripts, NeedsTheServerBinary) {
    GTEST_SKIP() << "the server target is not part of this build";
}

#endif
