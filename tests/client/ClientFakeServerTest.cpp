// SPDX-License-Identifier: MIT
// The client against a server whose side this test scripts: the bytes that
// arrive, replies a real server never gives, and broken exchanges.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "BytePatterns.h"
#include "ClientHarness.h"
#include "CommandWords.h"
#include "Pins.h"
#include "SocketCiphers.h"

namespace {

using namespace clienttest;
using namespace testsupport;
using Handshake = FakeServer::Handshake;
using namespace std::chrono_literals;

// The first two lines the client reads on its standard input, answering for the server's host and
// port. withPort puts the fake server's port where {port} stands, so each test prepends this to
// what it types.
const std::string kHostAndPort = "127.0.0.1\n{port}\n";

// What a scripted server saw, read by the test once the script has ended.
struct Conversation {
    // One entry for each command in the order received, so refused and repeated "exit" commands
    // show up too.
    std::vector<std::string> requests;
    // Only the messages that followed a "test" command, in the same order as those commands.
    std::vector<std::string> payloads;
};

// The command protocol with replies of the test's choosing.
FakeServer::Script protocol(Conversation& seen, std::vector<std::string> exitReplies,
                            std::string testReply = kAckReply) {
    // seen is captured by reference, so a test has to declare it before the server that runs the
    // script. The replies are captured by value, because the parameters are gone by the time the
    // script runs.
    return [&seen, exitReplies, testReply](TCPSocket& connection) {
        std::size_t exits = 0;
        for (;;) {
            std::string request;
            connection.receive(request);
            seen.requests.push_back(request);
            if (request == kExitCommand) {
                // Each "exit" uses up one listed reply, and once the list has run out the answer
                // is OK. With {"not OK", "ok"} the third "exit" is the first to be accepted; with
                // an empty list the first one is.
                std::string reply = exits < exitReplies.size() ? exitReplies[exits++] : kOkReply;
                connection.send(reply);
                // Only the exact OK ends the script. After any other reply it goes back to
                // receiving, since the client is expected to send more.
                if (reply == kOkReply) return;
            } else if (request == kTestCommand) {
                // The payload is a message of its own after the command, so it has to be received
                // here or the loop would take it for the next request.
                std::string payload;
                connection.receive(payload);
                seen.payloads.push_back(payload);
                connection.send(testReply);
            } else {
                connection.send(kEchoPrefix + request);
            }
        }
    };
}

// Keeps the server's end open until the client closes or sends a byte. Without it a script would
// return right after its bad bytes, and the client might fail on a closed connection instead of on
// those bytes. The exception is swallowed because a failed read is the expected way for this to
// end.
void waitForClientToLeave(TCPSocket& connection) {
    boundWaits(connection);
    char byte;
    try {
        connection.readExact(&byte, 1);
    } catch (const SocketException&) {
    }
}

// Runs the client from start to end on scripted input, with its keys already in the working
// directory. The input simply stops after the last line given, which the client treats as one more
// "exit".
ClientRun runAgainst(FakeServer& server, const std::string& input) {
    WorkDir dir;
    giveClientKeys(dir);
    return runClient(dir, withPort(kHostAndPort + input, server.port()));
}

// A typed size counts in millions of bytes, and a fraction of a byte becomes a whole one:
// 0.0000015 MB is 1.5 bytes, so 2 are sent. 1048577 is one byte more than kDirectFrameLimit, and
// 20000013 lies above kLargeChunksFrom (16777216), so the five cases cover each way a frame is
// written.
TEST(ClientWithFakeServer, PayloadsCarryTheAlphabetInTheRoundedUpLength) {
    struct Case {
        const char* typed;
        std::size_t bytes;
        // The report shows the size to six significant digits, not as typed: 1.048577 becomes
        // 1.04858 and 20.000013 becomes 20.
        const char* printedSize;
    } cases[] = {
        {"1", 1000000, "1"},
        {"0.0000015", 2, "1.5e-06"},
        {"0", 0, "0"},
        // Past one write's frame, in chunks with a short last block, and
        // past the size of the larger chunks.
        {"1.048577", 1048577, "1.04858"},
        {"20.000013", 20000013, "20"},
    };

    std::string input, expected = kConnectedStart;
    for (const Case& c : cases) {
        input += std::string("test\n") + c.typed + "\n";
        // What is typed is not echoed, so the text after the size prompt follows it on the same
        // line.
        expected += std::string("> Size in MB: Data generated, commencing transfer\nData sent\n") +
                    "Transferred " + c.printedSize + " MB  in {num} seconds\nData rate: {num} MB/s\n";
    }
    expected += "> Exiting\nSocket closed\n";

    Conversation seen;
    FakeServer server(Handshake::full, protocol(seen, {}));
    ClientRun run = runAgainst(server, input);
    // Comes before any look at seen, which the script may still be filling until finish returns.
    ASSERT_EQ(server.finish(), "");
    EXPECT_TRUE(matchesTranscript(run.output, expected));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(seen.requests, (std::vector<std::string>{kTestCommand, kTestCommand, kTestCommand, kTestCommand,
                                                       kTestCommand, kExitCommand}));
    ASSERT_EQ(seen.payloads.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].typed);
        EXPECT_EQ(seen.payloads[i].size(), cases[i].bytes);
        // Compared inside EXPECT_TRUE so that a mismatch does not print payloads of up to 20 MB.
        EXPECT_TRUE(seen.payloads[i] == alphabetPattern(cases[i].bytes));
    }
    // Checks the pattern against literal letters, independently of alphabetPattern. 1000000 is
    // 38461 whole alphabets and 14 letters more, so the last byte is the 14th letter, N.
    EXPECT_EQ(seen.payloads[0].substr(0, 26), "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    EXPECT_EQ(seen.payloads[0].back(), 'N');
}

TEST(ClientWithFakeServer, UnexpectedRepliesPrintNothingAndBringTheNextPrompt) {
    Conversation seen;
    // "ok" differs from the accepted reply only in case, so this also pins down that the client
    // compares replies exactly.
    FakeServer server(Handshake::full, protocol(seen, {"not OK", "ok"}, "NAK"));
    ClientRun run = runAgainst(server, "test\n1\nexit\nexit\n");
    ASSERT_EQ(server.finish(), "");
    EXPECT_TRUE(matchesTranscript(run.output, std::string(kConnectedStart) +
                                                  "> Size in MB: Data generated, commencing transfer\n"
                                                  "Data sent\n> > > Exiting\nSocket closed\n"));
    EXPECT_EQ(run.status, 0);
    // The third "exit" comes from the end of input.
    EXPECT_EQ(seen.requests,
              (std::vector<std::string>{kTestCommand, kExitCommand, kExitCommand, kExitCommand}));
}

// With Handshake::none the script plays the server's part of the key exchange itself and can break
// it at any step. Whichever step fails, the client has to print the same message and never reach
// its prompt, so "hello" goes unused.
TEST(ClientWithFakeServer, AFailedKeyExchangeEndsTheClient) {
    struct Case {
        const char* name;
        Handshake handshake;
        FakeServer::Script script;
    } cases[] = {
        {"closes before its public key", Handshake::none, [](TCPSocket&) {}},
        {"sends text that holds no key", Handshake::none,
         [](TCPSocket& c) {
             c.sendPlain("no key here");
             waitForClientToLeave(c);
         }},
        {"sends an even modulus", Handshake::none,
         [](TCPSocket& c) {
             // Two numbers in the shape of a key, so the refusal has to come from the modulus: an
             // even number cannot be the product of two odd primes.
             c.sendPlain("1000. 17.");
             waitForClientToLeave(c);
         }},
        {"closes instead of its session key", Handshake::none,
         [](TCPSocket& c) {
             // Returns only once both public keys have crossed, which places the close exactly
             // where the session key is due.
             if (c.sendPublicKey() && c.receivePublicKey()) return;
             throw SocketException("public keys not exchanged");
         }},
        {"sends a session-key block that does not decrypt", Handshake::none,
         [](TCPSocket& c) {
             if (!c.sendPublicKey() || !c.receivePublicKey())
                 throw SocketException("public keys not exchanged");
             const std::string garbage(128, '\x5a');
             c.writeExact(garbage.data(), static_cast<int>(garbage.size()));
             waitForClientToLeave(c);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server(c.handshake, c.script);
        ClientRun run = runAgainst(server, "hello\n");
        EXPECT_EQ(server.finish(), "");
        EXPECT_EQ(run.output, std::string(kConnectedStart) + clientconsole::kKeyExchangeFailed);
        EXPECT_EQ(run.status, 255);
    }
}

TEST(ClientWithFakeServer, ATestRunForAScriptEndsWithStatus0OnlyWhenTheServerAnsweredAckAndOk) {
    // With --test there are no prompts in the output, and the transfer report appears only when
    // the payload was acknowledged.
    const std::string sent = "Created socket\nConnected\nData generated, commencing transfer\nData sent\n";
    const std::string report = "Transferred 0.001 MB  in {num} seconds\nData rate: {num} MB/s\n";
    const std::string end = "Exiting\nSocket closed\n";
    struct Case {
        const char* name;
        const char* testReply;
        const char* exitReply;
        std::string output;
        int status;
        std::string causes;
    } cases[] = {
        {"ACK and OK", kAckReply, kOkReply, sent + report + end, 0, ""},
        {"no ACK", "NAK", kOkReply, sent + end, 255,
         "client: the server did not acknowledge the payload with \"ACK\"\n"},
        {"no OK", kAckReply, "NO", sent + report + end, 255,
         "client: the server did not answer \"exit\" with \"OK\"\n"},
        // One failure, one cause line, however many answers were wrong.
        {"neither", "NAK", "NO", sent + end, 255,
         "client: the server neither acknowledged the payload with \"ACK\" nor answered \"exit\" with "
         "\"OK\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Conversation seen;
        FakeServer server(Handshake::full, protocol(seen, {c.exitReply}, c.testReply));
        WorkDir dir;
        giveClientKeys(dir);
        const ClientRun run =
            runClient(dir, "", {"--test", "0.001", "127.0.0.1", std::to_string(server.port())});
        server.finish();  // after a refused "exit" it waits in vain for more
        EXPECT_TRUE(matchesTranscript(run.output, c.output));
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.causes, c.causes);
        // "exit" goes out even after a missing ACK, and a refused "exit" is not repeated, unlike
        // in the interactive client.
        EXPECT_EQ(seen.requests, (std::vector<std::string>{kTestCommand, kExitCommand}));
        ASSERT_EQ(seen.payloads.size(), 1u);
        // 0.001 MB is 1000 bytes.
        EXPECT_EQ(seen.payloads.front().size(), 1000u);
    }
}

// A failure in the session, for a script: the reply step, with the reason.
TEST(ClientWithFakeServer, ATestRunForAScriptThatGetsNoReplyFailsAtTheReplyStep) {
    FakeServer server(Handshake::full, [](TCPSocket& connection) {
        std::string request;
        connection.receive(request);
        // Takes the payload off the connection without keeping it and then stays silent with the
        // connection open, so that the client's own 0.5 second bound ends the wait, not a close.
        connection.receiveAndCount();
        waitForClientToLeave(connection);
    });
    WorkDir dir;
    giveClientKeys(dir);
    const ClientRun run = runClient(
        dir, "",
        {"-q", "--json", "--timeout", "0.5", "--test", "0.001", "127.0.0.1", std::to_string(server.port())});
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(
        run.output,
        "{\"error\": \"TCP: Could not read from socket.\", \"step\": \"reply\", \"cause\": \"timed out\"}\n");
    EXPECT_EQ(run.causes,
              "client: no reply from the server within 0.5 seconds (--timeout SECONDS sets the bound)\n");
    EXPECT_EQ(run.status, 255);
}

TEST(ClientWithFakeServer, ABrokenSessionEndsWithTheMessageAndStatus255) {
    // Builds a reply whose length block is properly encrypted, so the client can read the
    // announced length, followed by bodyBytes raw bytes that were never encrypted. A body of 17
    // bytes is no whole number of 16-byte AES blocks. 2147483647 comes with no body at all, so the
    // length alone has to be refused.
    auto replyWithLengthBlock = [](const std::string& lengthText, std::size_t bodyBytes) {
        return [lengthText, bodyBytes](TCPSocket& c) {
            std::string request;
            c.receive(request);
            std::string frame = testsupport::aesEncrypt(c, lengthText) + std::string(bodyBytes, '\x01');
            c.writeExact(frame.data(), static_cast<int>(frame.size()));
            waitForClientToLeave(c);
        };
    };
    struct Case {
        const char* name;
        FakeServer::Script script;
        const char* output;
    } cases[] = {
        {"closes instead of replying",
         [](TCPSocket& c) {
             std::string request;
             c.receive(request);
         },
         "> TCP: Could not read from socket.\nExiting\nSocket closed\n"},
        {"replies with a body that does not decrypt", replyWithLengthBlock("17", 17),
         "> TCP: {line}\nExiting\nSocket closed\n"},
        {"replies with a length beyond any message", replyWithLengthBlock("2147483647", 0),
         "> TCP: {line}\nExiting\nSocket closed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server(Handshake::full, c.script);
        // "exit" is there to show that it is not reached: the expected output has a single prompt,
        // as the session ends at the first bad reply.
        ClientRun run = runAgainst(server, "hello\nexit\n");
        EXPECT_EQ(server.finish(), "");
        EXPECT_TRUE(matchesTranscript(run.output, kConnectedStart + std::string(c.output)));
        EXPECT_EQ(run.status, 255);
    }
}

// The server resets the connection; the client's next write finds it gone,
// fails without a signal, and the client ends with its two lines. Whether
// the reset has arrived before "test" goes out or only before the payload
// does, the write that fails is the client's.
TEST(ClientWithFakeServer, AWriteToAServerThatHasGoneEndsWithItsTwoLines) {
    std::promise<void> reset;
    FakeServer server(Handshake::full, [&](TCPSocket& c) {
        // Lingering switched on with a time of zero makes close send a reset instead of an orderly
        // end. After an orderly end the client's first write could still succeed.
        const linger abort{1, 0};
        ::setsockopt(c.getSocket(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        c.close();
        reset.set_value();
    });
    WorkDir dir;
    giveClientKeys(dir);
    // Driven step by step instead of through runAgainst, because "test" may be typed only after
    // the client has shown its prompt and the server has closed.
    Process client(clientBinary(), dir.path());
    client.write(withPort(kHostAndPort, server.port()));
    ASSERT_TRUE(client.expect(std::string(kConnectedStart) + "> "));
    ASSERT_EQ(reset.get_future().wait_for(10s), std::future_status::ready);
    client.write("test\n10\n");
    const std::string output = client.readToEnd();
    const std::string end = "Server connection terminated unexpectedly\nExiting\n";
    // Only the tail is compared, since what is printed before it depends on which write fails. The
    // size check comes first because the subtraction would wrap around on shorter output.
    EXPECT_TRUE(output.size() >= end.size() &&
                output.compare(output.size() - end.size(), end.size(), end) == 0)
        << output;
    EXPECT_EQ(client.wait(), 255);
    EXPECT_EQ(strayErrorOutput(client.stderrText()), "");
}

}  // namespace
