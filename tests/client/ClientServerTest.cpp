// SPDX-License-Identifier: MIT
// The client against the real server binary, on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "ClientHarness.h"
#include "CommandWords.h"
#include "LogLines.h"
#include "Pins.h"
#include "ServerProcess.h"

#ifdef SERVER_BINARY

namespace {

using namespace clienttest;
using namespace testsupport;

// Runs the client as a child process against a real server and compares what the client prints,
// its exit status and what the server logged. The fixture starts one server per test, and the
// table-driven tests send several client sessions to it in turn. sessionTraffic() reads the
// server's log forward to the end of one session, so it is called once after each session, or the
// next case would read the lines of the one before. The later tests break a session on purpose:
// the server is stopped or killed, or the client's output is closed.
class ClientWithServer : public ::testing::Test {
protected:
    void SetUp() override {
        giveServerKeys(serverDir);
        server = std::make_unique<ServerProcess>(serverDir, port);
        ASSERT_TRUE(server->ready()) << server->process().unread();
    }

    // The exit status is not checked, because one test has already killed the server when this
    // runs. What the server wrote as errors must be empty even then.
    void TearDown() override {
        server->process().signal(SIGINT);
        server->process().wait(10s);
        EXPECT_EQ(server->errors(), "");
    }

    // The lines of one session that show what reached the server: echoed
    // requests as "received: <text>" and payloads as "Received <n> bytes".
    std::vector<std::string> sessionTraffic() {
        std::vector<std::string> traffic;
        // Ends at the line that closes the session, or after 15 s without a line. In the second
        // case it returns what it has, so a missing session shows up as a difference in the
        // caller's comparison.
        while (auto line = server->nextLine(15s)) {
            if (loglines::isReceived(*line))
                traffic.push_back("received: " + loglines::requestShownIn(*line));
            else if (loglines::receivedBytesCount(*line) >= 0)
                traffic.push_back("Received " + std::to_string(loglines::receivedBytesCount(*line)) +
                                  " bytes");
            else if (loglines::isTerminated(*line))
                break;
        }
        return traffic;
    }

    WorkDir serverDir;
    int port = freePort();
    std::unique_ptr<ServerProcess> server;
};

// Each answer is written only after its prompt has arrived. The prompts have no line end, so one
// left in the client's output buffer would make expect() fail here, while input piped all at once
// would not show it.
TEST_F(ClientWithServer, PromptsShowBeforeEachAnswerIsAwaited) {
    WorkDir dir;  // no keys yet: the client makes its pair on this first start
    Process client(clientBinary(), dir.path());
    ASSERT_EQ(client.readLine(60s), "Created socket");
    ASSERT_TRUE(client.expect("Hostname: "));
    client.write("127.0.0.1\n");
    ASSERT_TRUE(client.expect("Port: "));
    client.write(std::to_string(port) + "\n");
    ASSERT_EQ(client.readLine(), "Connected");
    ASSERT_TRUE(client.expect("> "));
    client.write("hello\n");
    EXPECT_EQ(client.readLine(), std::string("Received: ") + kEchoPrefix + "hello");
    ASSERT_TRUE(client.expect("> "));
    client.write("test\n");
    ASSERT_TRUE(client.expect("Size in MB: "));
    client.write("2\n");
    EXPECT_EQ(client.readLine(), "Data generated, commencing transfer");
    EXPECT_EQ(client.readLine(), "Data sent");
    // A line that never came becomes an empty string, which fails the match below instead of
    // ending the test on an empty optional.
    std::string transferred = client.readLine().value_or("");
    std::string rate = client.readLine().value_or("");
    EXPECT_TRUE(matchesTranscript(transferred + "\n" + rate + "\n",
                                  "Transferred 2 MB  in {num} seconds\nData rate: {num} MB/s\n"));
    ASSERT_TRUE(client.expect("> "));
    client.write("exit\n");
    EXPECT_EQ(client.readLine(), "Exiting");
    EXPECT_EQ(client.readLine(), "Socket closed");
    EXPECT_EQ(client.wait(), 0);
    // The directory started without pins, so the notice of a first contact is due, and it must be
    // all there is on standard error.
    EXPECT_EQ(client.stderrText(),
              firstContactNotice("127.0.0.1", port, fingerprintOfKeyFile(serverPublicKeyFile())) + "\n");
    // A megabyte is 1,000,000 bytes here, so the 2 typed above reaches the server as 2,000,000.
    EXPECT_EQ(sessionTraffic(), (std::vector<std::string>{"received: hello", "Received 2000000 bytes"}));
    EXPECT_NE(readFile(dir.file("bin/public_client.key")), "");
    EXPECT_NE(readFile(dir.file("bin/private_client.key")), "");
}

TEST_F(ClientWithServer, SessionsFromTypedInput) {
    // What one accepted size prints before its figures. The typed size is absent because input
    // from a pipe is not echoed, so the next text follows the prompt directly.
    const std::string tests = "> Size in MB: Data generated, commencing transfer\nData sent\n";
    struct Case {
        const char* name;
        // Everything typed, with {port} filled in just before the run.
        std::string input;
        // Only what follows the connection; the loop puts kConnectedStart in front.
        std::string output;
        int status;
        // What the server must have logged, which shows more than the client's word. A size of
        // 0.0000015 MB is 1.5 bytes and arrives as 2. Where the input ends at the size prompt, the
        // server still gets an empty payload, because "test" has already been sent and the payload
        // is owed.
        std::vector<std::string> traffic;
    } cases[] = {
        {"every other line is echoed exactly as typed",
         "127.0.0.1\n{port}\nhello\n\nExit\n exit\nexit \ntest \nexit\n",
         "> Received: You said: hello\n> Received: You said: \n> Received: You said: Exit\n"
         "> Received: You said:  exit\n> Received: You said: exit \n> Received: You said: test \n"
         "> Exiting\nSocket closed\n",
         0,
         {"received: hello", "received: ", "received: Exit", "received:  exit", "received: exit ",
          "received: test "}},
        {"the end of input sends exit",
         "127.0.0.1\n{port}\nhello\n",
         "> Received: You said: hello\n> Exiting\nSocket closed\n",
         0,
         {"received: hello"}},
        {"a last line without a line end is sent",
         "127.0.0.1\n{port}\nhello",
         "> Received: You said: hello\n> Exiting\nSocket closed\n",
         0,
         {"received: hello"}},
        {"CR LF line ends are line ends",
         "127.0.0.1\r\n{port}\r\nhello\r\ntest\r\n1\r\nexit\r\n",
         "> Received: You said: hello\n" + tests +
             "Transferred 1 MB  in {num} seconds\nData rate: {num} MB/s\n" + "> Exiting\nSocket closed\n",
         0,
         {"received: hello", "Received 1000000 bytes"}},
        {"host and port on one line", "127.0.0.1 {port}\nexit\n", "> Exiting\nSocket closed\n", 0, {}},
        {"a blank after the port leaves an empty first line",
         "127.0.0.1\n{port} \nexit\n",
         "> Received: You said: \n> Exiting\nSocket closed\n",
         0,
         {"received: "}},
        {"tests of whole, empty and fractional sizes",
         "127.0.0.1\n{port}\ntest\n1\ntest\n0\ntest\n0.0000015\nexit\n",
         tests + "Transferred 1 MB  in {num} seconds\nData rate: {num} MB/s\n" +            //
             tests + "Transferred 0 MB  in {num} seconds\nData rate: 0 MB/s\n" +            //
             tests + "Transferred 1.5e-06 MB  in {num} seconds\nData rate: {num} MB/s\n" +  //
             "> Exiting\nSocket closed\n",
         0,
         {"Received 1000000 bytes", "Received 0 bytes", "Received 2 bytes"}},
        // "test" is out before the size is asked: a size that cannot be
        // sent is refused and asked again, and nothing else reaches the
        // server until a payload has.
        {"sizes that cannot be sent are refused and asked again",
         "127.0.0.1\n{port}\ntest\nabc\n-2\n5 hello\ninf\n5000\n\n1 \r\nhello\ntest\n",
         "> Size in MB: Invalid size: not a number\nSize in MB: Invalid size: below 0\n"
         "Size in MB: Invalid size: text after the number\nSize in MB: Invalid size: not finite\n"
         "Size in MB: Size too large: one message holds at most 2147.483631 MB\n"
         "Size in MB: Invalid size: not a number\n"
         "Size in MB: Data generated, commencing transfer\nData sent\n"
         "Transferred 1 MB  in {num} seconds\nData rate: {num} MB/s\n"
         "> Received: You said: hello\n> Size in MB: No size given\n> Exiting\nSocket closed\n",
         0,
         {"Received 1000000 bytes", "received: hello", "Received 0 bytes"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New for each case, so no pin carries over and each run is a first contact.
        WorkDir dir;
        giveClientKeys(dir);
        ClientRun run = runClient(dir, withPort(c.input, port));
        EXPECT_TRUE(matchesTranscript(run.output, kConnectedStart + c.output));
        EXPECT_EQ(run.status, c.status);
        // Also moves the log past this session, so the next case starts at its own lines.
        EXPECT_EQ(sessionTraffic(), c.traffic);
    }
}

// The patterns cover the whole output, since which prompts appear depends on the arguments. With
// the host alone given, only "Port: " is printed. With --test there is no "> " prompt, and the
// "hello" waiting on standard input must not show up in the server's traffic.
TEST_F(ClientWithServer, ArgumentsSkipThePromptsTheyAnswerAndTestRunsOneTestThenExit) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string input;
        std::string output;
        std::vector<std::string> traffic;
    } cases[] = {
        {"host and port",
         {"127.0.0.1", "{port}"},
         "hello\nexit\n",
         "Created socket\nConnected\n> Received: You said: hello\n> Exiting\nSocket closed\n",
         {"received: hello"}},
        {"host only",
         {"127.0.0.1"},
         "{port}\nexit\n",
         "Created socket\nPort: Connected\n> Exiting\nSocket closed\n",
         {}},
        {"one test, nothing read",
         {"--test", "1", "127.0.0.1", "{port}"},
         "hello\n",
         "Created socket\nConnected\nData generated, commencing transfer\nData sent\n"
         "Transferred 1 MB  in {num} seconds\nData rate: {num} MB/s\nExiting\nSocket closed\n",
         {"Received 1000000 bytes"}},
        {"one test, the server asked for",
         {"--test", "0.5"},
         "127.0.0.1\n{port}\n",
         "Created socket\nHostname: Port: Connected\nData generated, commencing transfer\nData sent\n"
         "Transferred 0.5 MB  in {num} seconds\nData rate: {num} MB/s\nExiting\nSocket closed\n",
         {"Received 500000 bytes"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkDir dir;
        giveClientKeys(dir);
        std::vector<std::string> arguments;
        // The port is chosen at run time, so the table holds {port} and each argument is filled in
        // here.
        for (const std::string& argument : c.arguments) arguments.push_back(withPort(argument, port));
        ClientRun run = runClient(dir, withPort(c.input, port), arguments);
        EXPECT_TRUE(matchesTranscript(run.output, c.output));
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.causes, "");
        EXPECT_EQ(sessionTraffic(), c.traffic);
    }
}

// What a script reads: one JSON object on standard output, which Python's
// own reader accepts, with the figures of the test.
TEST_F(ClientWithServer, JsonPrintsOneObjectOnStandardOutputAndTheUsualLinesOnStandardError) {
    WorkDir dir;
    giveClientKeys(dir);
    Process client(clientBinary(), dir.path(),
                   {"--json", "--test", "100", "127.0.0.1", std::to_string(port)});
    // Host, port and size are all arguments, so the client has to get through with its input
    // already at an end.
    client.closeStdin();
    // Output is read to its end before the wait, so the client cannot be held up by a full pipe
    // that nobody empties.
    const std::string report = client.readToEnd(bounded(120s));
    ASSERT_EQ(client.wait(bounded(30s)), std::optional<int>(0)) << client.stderrText();
    ASSERT_EQ(linesOf(report).size(), 1u) << report;
    EXPECT_TRUE(matchesTranscript(
        client.stderrText(),
        "Created socket\nConnected\n" +
            firstContactNotice("127.0.0.1", port, fingerprintOfKeyFile(serverPublicKeyFile())) +
            "\nData generated, commencing transfer\nData sent\n"
            "Transferred 100 MB  in {num} seconds\nData rate: {num} MB/s\n"
            "Exiting\nSocket closed\n"));
    // 100 MB is 100,000,000 bytes, the same figure the report's bytes field has to show below.
    EXPECT_EQ(sessionTraffic(), std::vector<std::string>{"Received 100000000 bytes"});

    writeFile(dir.file("report.json"), report);
    Process tool("/usr/bin/python3", dir.path(), {"-m", "json.tool", "report.json"});
    // The reformatted text is dropped; only the exit status tells whether the report parsed.
    tool.readToEnd(bounded(30s));
    EXPECT_EQ(tool.wait(bounded(30s)), std::optional<int>(0)) << "json.tool refused: " << report;
    // The comparisons with 0 also check the types: a figure written as a string would raise an
    // error in Python, and bytes written as a fraction would print as 100000000.0.
    Process fields("/usr/bin/python3", dir.path(),
                   {"-c",
                    "import json; r = json.load(open('report.json')); "
                    "print(r['bytes'], r['seconds'] > 0, r['megabytes_per_second'] > 0)"});
    EXPECT_EQ(fields.readToEnd(bounded(30s)), "100000000 True True\n") << report;
    EXPECT_EQ(fields.wait(bounded(30s)), std::optional<int>(0));
}

// A server stopped in mid-session answers nothing: the client gives up once
// its --timeout has passed, along its usual failure path.
TEST_F(ClientWithServer, AReplyThatNeverComesEndsTheClientOnceTheTimeoutHasPassed) {
    WorkDir dir;
    giveClientKeys(dir);
    Process client(clientBinary(), dir.path(), {"--timeout", "0.5", "127.0.0.1", std::to_string(port)});
    client.write("hello\n");
    // One full exchange comes first, so the connect and the key exchange are over and the wait
    // that follows can only be for a reply.
    ASSERT_TRUE(client.expect(std::string("Received: ") + kEchoPrefix + "hello\n"));
    // Stopped, not killed: the kernel keeps the connection open and still takes the client's
    // bytes, so no reset or end of stream tells the client anything. Only its own timeout can end
    // the wait.
    ASSERT_TRUE(server->process().stop(bounded(10s)));
    client.write("anyone there?\n");
    const std::optional<int> status = client.wait(bounded(30s));
    // A stopped process does not act on SIGINT until it is continued, so without this TearDown
    // could not end the server in the ordinary way.
    server->process().signal(SIGCONT);
    EXPECT_EQ(status, std::optional<int>(255)) << "the client still waits";
    // Starts at the prompt because expect() above has already consumed the output up to the echo.
    EXPECT_EQ(client.readToEnd(bounded(5s)), "> TCP: Could not read from socket.\nExiting\nSocket closed\n");
    // Only the cause lines are compared, as standard error also holds the notice of the first
    // contact.
    EXPECT_EQ(causeLines(client.stderrText(), "client"),
              "client: no reply from the server within 0.5 seconds (--timeout SECONDS sets the bound)\n");
}

// client | head: the reader of its output goes away while the server is
// still there. The client says so itself, not that the server went away.
TEST_F(ClientWithServer, AClosedStandardOutputEndsTheClientWithItsOwnMessage) {
    WorkDir dir;
    giveClientKeys(dir);
    // Inside the script $0 is the client and $1 the port. PIPESTATUS[0] is the client's status,
    // where $? would be that of head. The client's output goes into head, so the status line is
    // all that can be read from bash.
    Process pipeline(
        "/bin/bash", dir.path(),
        {"-c", "\"$0\" 127.0.0.1 \"$1\" | head -c 1 >/dev/null; echo \"status ${PIPESTATUS[0]}\"",
         clientBinary(), std::to_string(port)});
    std::optional<std::string> status;
    const auto deadline = std::chrono::steady_clock::now() + bounded(30s);
    // The client notices the closed pipe only when it writes, and a reply may still fit in before
    // head has gone. So a request is sent about every 100 ms until the status line appears or the
    // 30 s are over. If it never does, status stays empty and the check below fails.
    while (!status && std::chrono::steady_clock::now() < deadline) {
        pipeline.write("hello\n");  // each reply is one more line to write
        status = pipeline.readLine(100ms);
    }
    EXPECT_EQ(status, std::optional<std::string>("status 255"));
    pipeline.closeStdin();
    EXPECT_EQ(pipeline.wait(bounded(10s)), std::optional<int>(0));
    EXPECT_EQ(causeLines(pipeline.stderrText(), "client"),
              "client: standard output closed; ending the session\n");
    // Nothing else may be on standard error, which would include complaints from bash or head.
    EXPECT_EQ(strayErrorOutput(pipeline.stderrText()), "");
}

TEST_F(ClientWithServer, AServerThatGoesAwayEndsTheClientWithStatus255) {
    WorkDir dir;
    giveClientKeys(dir);
    Process client(clientBinary(), dir.path());
    client.write(withPort("127.0.0.1\n{port}\nhello\n", port));
    ASSERT_TRUE(client.expect(std::string("Received: ") + kEchoPrefix + "hello\n"));

    // SIGKILL cannot be handled, so the server has no chance to end the session in an orderly way.
    server->process().signal(SIGKILL);
    // Waiting until the process is gone ensures that its end of the connection is closed before
    // the next line is written.
    ASSERT_TRUE(server->process().wait().has_value());
    client.write("anyone there?\n");
    std::string rest = client.readToEnd();
    EXPECT_EQ(client.wait(), 255);
    EXPECT_EQ(strayErrorOutput(client.stderrText()), "");
    // Whether the write or the read after it notices first is up to the
    // kernel: a failed write is told as the server's going, a failed read
    // takes the orderly path.
    bool failedWrite = rest == "> Server connection terminated unexpectedly\nExiting\n";
    bool failedRead = rest == "> TCP: Could not read from socket.\nExiting\nSocket closed\n";
    // Exactly one of the two endings has to be the whole remaining output; a mix of both or any
    // further line fails.
    EXPECT_TRUE(failedWrite || failedRead) << rest;
    // Puts the ending that occurred into the test report, since a pass alone does not tell which
    // it was.
    RecordProperty("ending", rest);
}

}  // namespace

#else

// Stands in when SERVER_BINARY is not defined, so the run lists a skipped test instead of leaving
// the suite out unseen. It can share the fixture's name because only one branch of the #ifdef is
// compiled.
TEST(ClientWithServer, NeedsTheServerBinary) {
    GTEST_SKIP() << "the server target is not part of this build";
}

#endif
