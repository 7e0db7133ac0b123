// SPDX-License-Identifier: MIT
// The real client against a fake server that spoils one step at a time: bad
// public keys, bad session-key blocks, bad frames, and disconnects at every
// step. The client must always end in one of its orderly ways, with its
// message and exit status 255: never a crash and never a hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Bounds.h"
#include "BytePatterns.h"
#include "ClientConsole.h"
#include "CommandWords.h"
#include "KeyExchangeRoles.h"
#include "LogLines.h"
#include "Loopback.h"
#include "Peer.h"
#include "Pins.h"
#include "Process.h"
#include "Report.h"
#include "SocketCiphers.h"
#include "Wire.h"

namespace {

using namespace reliability;
using namespace testsupport;

// The server end of one connection from the client: the server's half of the
// key exchange, step by step, and raw bytes where a step is to be spoiled.
class FakeConnection {
public:
    explicit FakeConnection(TCPSocket& listener) {
        adoptListenerKeys(connection, listener);
        listener.accept(&connection);
        limitWaits(connection.getSocket(), bounded(30s));
    }
    ~FakeConnection() { closeIfOpen(connection); }

    void sendServerKey() { EXPECT_TRUE(connection.sendPublicKey()); }
    void receiveClientKey() {
        EXPECT_TRUE(connection.receivePublicKey());
        limitWaits(connection.getSocket(), bounded(30s));
    }
    void exchangeKeys() {
        std::string failure;
        EXPECT_TRUE(exchangeKeysAsServer(connection, {}, &failure)) << failure;
        limitWaits(connection.getSocket(), bounded(30s));
    }
    std::string receive() {
        std::string message;
        connection.receive(message);
        return message;
    }

    // A client that has gone already takes no more bytes; that is no failure here.
    void raw(const std::string& bytes) { sendAll(connection.getSocket(), bytes); }
    // Frame parts under our session key and IV, which the client decrypts with.
    std::string lengthBlock(const std::string& text) { return cbcEncrypt(ownKey(), ownIV(), text); }
    std::string rawBlock(const std::string& block) { return cbcEncryptUnpadded(ownKey(), ownIV(), block); }
    std::string frame(const std::string& message) { return encryptedFrame(ownKey(), ownIV(), message); }
    // Under the client's public key, which receiveClientKey has taken.
    std::string wrapForClient(const std::string& plaintext) {
        return testsupport::rsaEncrypt(connection, plaintext);
    }

    // Reads until the client closes; true when it sent nothing meanwhile.
    bool clientClosesSilently() {
        char buffer[4096];
        std::size_t seen = 0;
        for (;;) {
            ssize_t n = ::recv(connection.getSocket(), buffer, sizeof buffer, 0);
            if (n <= 0) return seen == 0;
            seen += static_cast<std::size_t>(n);
        }
    }

    void close() { connection.close(); }
    void reset() {
        resetOnClose(connection.getSocket());
        connection.close();
    }

private:
    std::string ownKey() { return sessionKeyOf(connection); }
    std::string ownIV() { return sessionIVOf(connection); }

    TCPSocket connection;
};

class FakeServer {
public:
    FakeServer() {
        listener.generateKeyPair();
        listener.generateSessionKey();
        listeningPort = listenOnLoopback(listener, 5);
    }
    ~FakeServer() { listener.close(); }
    int port() const { return listeningPort; }

    // The client's connection, or nothing if it did not come in time.
    std::unique_ptr<FakeConnection> accept(Millis limit) {
        if (!waitReadable(listener.getSocket(), limit)) return nullptr;
        return std::make_unique<FakeConnection>(listener);
    }

private:
    TCPSocket listener;
    int listeningPort = 0;
};

// The orderly ways in which the client ends after a failure.
enum Ending : unsigned {
    kKeyExchangeFailed = 1,  // "Error exchanging keys", "Exiting", "Socket closed"
    kSessionFailed = 2,      // the failure's message, "Exiting", "Socket closed"
    kBrokenPipe = 4,         // "Server connection terminated unexpectedly", "Exiting"
};

struct ClientCase {
    std::string name;
    std::string typed;  // what the user types after the host and the port
    std::function<void(FakeConnection&)> serve;
    unsigned endings;
};

// The line without the prompts written before it on the same line.
std::string withoutPrompts(std::string line) {
    for (const std::string prompt : {"> ", "Size in MB: "})
        while (line.rfind(prompt, 0) == 0) line = line.substr(prompt.size());
    return line;
}

// Empty when the output ends in one of the allowed ways.
std::string checkEnding(const std::string& output, unsigned endings) {
    const auto lines = linesOf(output);
    auto endsWith = [&](const std::vector<std::string>& tail) {
        return lines.size() >= tail.size() && std::equal(tail.begin(), tail.end(), lines.end() - tail.size());
    };
    if ((endings & kKeyExchangeFailed) && endsWith({"Error exchanging keys", "Exiting", "Socket closed"}))
        return "";
    if ((endings & kBrokenPipe) && endsWith({"Server connection terminated unexpectedly", "Exiting"}))
        return "";
    if ((endings & kSessionFailed) && lines.size() >= 3 && endsWith({"Exiting", "Socket closed"})) {
        const std::string message = withoutPrompts(lines[lines.size() - 3]);
        if (!message.empty() && message != "Error exchanging keys" && message != "Connected") return "";
    }
    return "the client's output ended in none of the expected ways:\n" + output;
}

void runCase(FakeServer& server, const testsupport::WorkDir& work, const ClientCase& c) {
    SCOPED_TRACE(c.name);
    const int failuresBefore = failuresSoFar();
    const auto started = std::chrono::steady_clock::now();
    testsupport::Process client(CLIENT_BINARY, work.path());
    client.write(testsupport::clientconsole::hostAndPort(server.port()) + c.typed);
    auto connection = server.accept(bounded(30s));
    ASSERT_TRUE(connection) << "the client never connected";
    try {
        c.serve(*connection);
    } catch (const SocketException& error) {
        ADD_FAILURE() << "the fake server failed: " << error.getMessage();
    }
    const auto status = client.wait(bounded(30s));
    const std::string output = client.readToEnd(bounded(2s));
    EXPECT_EQ(status, std::optional<int>(255))
        << "status " << (status ? std::to_string(*status) : "none: it hangs") << "; output:\n"
        << output;
    EXPECT_EQ(checkEnding(output, c.endings), "");
    EXPECT_EQ(strayErrorOutput(client.stderrText()), "");
    const auto ms = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - started).count();
    printLine("[client] " + c.name + ": " + (failuresSoFar() > failuresBefore ? "FAILED" : "orderly end") +
              " (" + std::to_string(ms) + " ms)");
}

const CryptoPP::Integer& someModulus() {
    static const CryptoPP::Integer modulus = freshKeyPair(1024).GetModulus();
    return modulus;
}

// The public-key step is spoiled: the client gives up on the exchange.
ClientCase badServerKey(const std::string& name, std::function<std::string()> bytes) {
    return {name, "hello\n", [bytes](FakeConnection& f) { f.raw(bytes()); }, kKeyExchangeFailed};
}

// The session-key block is spoiled, after both public keys have passed.
ClientCase badServerBlock(const std::string& name, std::function<std::string(FakeConnection&)> bytes) {
    return {name, "hello\n",
            [bytes](FakeConnection& f) {
                f.sendServerKey();
                f.receiveClientKey();
                f.raw(bytes(f));
            },
            kKeyExchangeFailed | kSessionFailed};
}

// The reply to the first request is spoiled.
ClientCase badReply(const std::string& name, std::function<std::string(FakeConnection&)> bytes,
                    bool thenClose) {
    return {name, "hello\n",
            [bytes, thenClose](FakeConnection& f) {
                f.exchangeKeys();
                EXPECT_EQ(f.receive(), "hello");
                f.raw(bytes(f));
                if (thenClose) f.close();
            },
            kSessionFailed};
}

// A public key the client cannot wrap its block under: it must refuse it on
// arrival, without sending its own key or a byte of a block.
ClientCase unusableServerKey(const std::string& name, unsigned bits) {
    return {name, "hello\n",
            [bits](FakeConnection& f) {
                f.raw(plainFrame(publicKeyMessage(freshKeyPair(bits).GetModulus(), 17)));
                EXPECT_TRUE(f.clientClosesSilently()) << "the client answered a key it cannot use";
            },
            kKeyExchangeFailed};
}

std::vector<ClientCase> cases() {
    const std::string nul(1, '\0');
    return {
        // Before and during the public-key step.
        {"server closes at once", "hello\n", [](FakeConnection& f) { f.close(); }, kKeyExchangeFailed},
        {"server resets at once", "hello\n", [](FakeConnection& f) { f.reset(); }, kKeyExchangeFailed},
        badServerKey("header starting with a letter",
                     [] { return std::string("x17") + std::string(1, '\0'); }),
        badServerKey("empty header", [nul] { return nul + "garbage"; }),
        badServerKey("header of eleven digits", [] { return std::string("11111111111"); }),
        badServerKey("length 65,537", [nul] { return "65537" + nul + std::string(100, ' '); }),
        {"key frame cut short, then the server closes", "hello\n",
         [](FakeConnection& f) {
             f.raw(plainFrame(publicKeyMessage(someModulus(), 17)).substr(0, 100));
             f.close();
         },
         kKeyExchangeFailed},
        badServerKey("even modulus", [] { return plainFrame(publicKeyMessage(someModulus() + 1, 17)); }),
        badServerKey("exponent 1", [] { return plainFrame(publicKeyMessage(someModulus(), 1)); }),
        badServerKey("modulus only", [] { return plainFrame(decimal(someModulus()) + "."); }),
        badServerKey("text without a number", [] { return plainFrame("no key here"); }),
        unusableServerKey("valid 512-bit key", 512),
        unusableServerKey("valid 2048-bit key", 2048),
        {"server closes before reading the client's key", "hello\n",
         [](FakeConnection& f) {
             f.sendServerKey();
             f.close();
         },
         kKeyExchangeFailed | kBrokenPipe},

        // The session-key step.
        badServerBlock("random block", [nul](FakeConnection&) { return nul + randomBytes(127, 11); }),
        badServerBlock("block above the modulus", [](FakeConnection&) { return std::string(128, '\xff'); }),
        badServerBlock("block holding 10 bytes",
                       [](FakeConnection& f) { return f.wrapForClient("0123456789"); }),
        badServerBlock("block wrapped under another key",
                       [](FakeConnection&) {
                           CryptoPP::RSAFunction other;
                           other.Initialize(someModulus(), 17);
                           return oaepEncrypt(other, std::string(33, 'k'));
                       }),
        {"half a block, then the server closes", "hello\n",
         [](FakeConnection& f) {
             f.sendServerKey();
             f.receiveClientKey();
             f.raw(std::string(64, 'h'));
             f.close();
         },
         kKeyExchangeFailed | kSessionFailed},
        {"server closes instead of its block", "hello\n",
         [](FakeConnection& f) {
             f.sendServerKey();
             f.receiveClientKey();
             f.close();
         },
         kKeyExchangeFailed | kSessionFailed},

        // Once the session runs.
        {"server closes right after the exchange", "hello\n",
         [](FakeConnection& f) {
             f.exchangeKeys();
             f.close();
         },
         kSessionFailed | kBrokenPipe},
        {"server closes without a reply", "hello\n",
         [](FakeConnection& f) {
             f.exchangeKeys();
             EXPECT_EQ(f.receive(), "hello");
             f.close();
         },
         kSessionFailed},
        badReply(
            "reply with a badly padded length block",
            [](FakeConnection& f) { return f.rawBlock("32" + std::string(14, '\0')); }, false),
        badReply(
            "reply length 0", [](FakeConnection& f) { return f.lengthBlock("0"); }, false),
        badReply(
            "reply length 17", [](FakeConnection& f) { return f.lengthBlock("17") + std::string(17, 'r'); },
            false),
        badReply(
            "reply length holding no number", [](FakeConnection& f) { return f.lengthBlock("many"); }, false),
        badReply(
            "reply length of eleven digits", [](FakeConnection& f) { return f.lengthBlock("99999999984"); },
            false),
        badReply(
            "reply body with bad padding",
            [](FakeConnection& f) { return f.lengthBlock("16") + f.rawBlock(std::string(16, '\0')); }, false),
        badReply(
            "reply cut short in its length block",
            [](FakeConnection& f) { return f.lengthBlock("16").substr(0, 7); }, true),
        badReply(
            "reply cut short in its body",
            [](FakeConnection& f) { return f.frame(kEchoPrefix + std::string("hello")).substr(0, 24); },
            true),
        badReply(
            "reply of 2 GB announced, then the server closes",
            [](FakeConnection& f) { return f.lengthBlock("2147483632"); }, true),
        {"bad reply to a test payload", "test\n1\n",
         [](FakeConnection& f) {
             f.exchangeKeys();
             EXPECT_EQ(f.receive(), kTestCommand);
             EXPECT_EQ(f.receive().size(), 1000000u);
             f.raw(f.lengthBlock("16") + f.rawBlock(std::string(16, '\x20')));
         },
         kSessionFailed},
        {"server resets during a 50 MB test payload", "test\n50\n",
         [](FakeConnection& f) {
             f.exchangeKeys();
             EXPECT_EQ(f.receive(), kTestCommand);
             f.reset();
         },
         kSessionFailed | kBrokenPipe},
    };
}

class ClientFaults : public ::testing::Test {
protected:
    // One directory for all cases: the client makes its key pair once.
    testsupport::WorkDir work;
    FakeServer server;
};

TEST_F(ClientFaults, EveryFaultOfTheServerEndsTheClientInAnOrderlyWay) {
    int tried = 0;
    for (const ClientCase& c : cases()) {
        runCase(server, work, c);
        ++tried;
    }
    printLine("[figures] client faults tried: " + std::to_string(tried));
}

// The two silent servers cost the client's 10-second limit each.
TEST_F(ClientFaults, ServerSilentInsteadOfItsPublicKey) {
    runCase(
        server, work,
        {"server silent instead of its public key", "hello\n", [](FakeConnection&) {}, kKeyExchangeFailed});
}

TEST_F(ClientFaults, ServerSilentInsteadOfItsSessionKeyBlock) {
    runCase(server, work,
            {"server silent instead of its session-key block", "hello\n",
             [](FakeConnection& f) {
                 f.sendServerKey();
                 f.receiveClientKey();
             },
             kKeyExchangeFailed | kSessionFailed});
}

// Requests that would forge console lines or drive the terminal, echoed by
// the server, show as one line with their control bytes escaped, and the
// session goes on.
TEST_F(ClientFaults, EchoOfAHostileRequestShowsAsOneEscapedLine) {
    struct Request {
        std::string typed;
        std::string shown;
    };
    const std::vector<Request> requests = {
        {"hi\x1b[2J\x1b]0;title\a", "hi\\x1b[2J\\x1b]0;title\\x07"},
        {"overwritten\rReceived: fine", "overwritten\\rReceived: fine"},
        {std::string("\0\a\b\t\x7f", 5), "\\x00\\x07\\x08\\t\\x7f"},
        {"C:\\new\\text", "C:\\\\new\\\\text"},
        {"\xc2\x9b"
         "31m\xe2\x80\xae"
         "evil",
         "\\u009b31m\\u202eevil"},
        {"\xe2\x80\x8f"
         "evil\xd8\x9c"
         "ok\xe2\x80\x8e",
         "\\u200fevil\\u061cok\\u200e"},
    };
    for (const Request& request : requests) {
        SCOPED_TRACE(request.shown);
        testsupport::Process client(CLIENT_BINARY, work.path());
        client.write(testsupport::clientconsole::hostAndPort(server.port()) + request.typed + "\n");
        client.closeStdin();
        auto connection = server.accept(bounded(30s));
        ASSERT_TRUE(connection) << "the client never connected";
        try {
            connection->exchangeKeys();
            const std::string received = connection->receive();
            EXPECT_EQ(received, request.typed);
            connection->raw(connection->frame(kEchoPrefix + received));
            EXPECT_EQ(connection->receive(), kExitCommand);
            connection->raw(connection->frame(kOkReply));
        } catch (const SocketException& error) {
            ADD_FAILURE() << "the fake server failed: " << error.getMessage();
        }
        EXPECT_EQ(client.wait(bounded(30s)), std::optional<int>(0));
        const std::string output = client.readToEnd(bounded(2s));
        EXPECT_EQ(output.find('\x1b'), std::string::npos) << "an escape byte reached the console";
        const auto lines = linesOf(output);
        ASSERT_GE(lines.size(), 3u) << output;
        EXPECT_EQ(lines[lines.size() - 3], std::string("> Received: ") + kEchoPrefix + request.shown);
        EXPECT_EQ(lines[lines.size() - 2], "> Exiting");
        EXPECT_EQ(lines.back(), "Socket closed");
    }
}

// A reply that is not exactly the echo of the request is no answer of the
// server: the client says so, sends nothing more and fails, whatever the
// reply would have shown.
TEST_F(ClientFaults, AReplyThatIsNoEchoOfTheRequestEndsTheSession) {
    const std::vector<std::string> replies = {
        testsupport::loglines::forgedLines(),
        "Exiting\nSocket closed\n",
        kEchoPrefix + std::string("PAYMENT APPROVED by server"),
        kEchoPrefix + std::string("hellO"),
        kEchoPrefix + std::string("hello "),
        kEchoPrefix + std::string("hell"),
        "you said: hello",
        "hello",
        kOkReply,
        kAckReply,
        "",
    };
    for (const std::string& reply : replies) {
        SCOPED_TRACE(reply);
        testsupport::Process client(CLIENT_BINARY, work.path());
        client.write(testsupport::clientconsole::hostAndPort(server.port()) + "hello\nsecond request\n");
        client.closeStdin();
        auto connection = server.accept(bounded(30s));
        ASSERT_TRUE(connection) << "the client never connected";
        try {
            connection->exchangeKeys();
            EXPECT_EQ(connection->receive(), "hello");
            connection->raw(connection->frame(reply));
        } catch (const SocketException& error) {
            ADD_FAILURE() << "the fake server failed: " << error.getMessage();
        }
        EXPECT_TRUE(connection->clientClosesSilently())
            << "the client sent more after a reply it could not trust";
        EXPECT_EQ(client.wait(bounded(30s)), std::optional<int>(255));
        EXPECT_EQ(client.readToEnd(bounded(2s)), std::string(testsupport::clientconsole::kConnectedStart) +
                                                     "> " + testsupport::clientconsole::kNotAnswered);
    }
}

}  // namespace
