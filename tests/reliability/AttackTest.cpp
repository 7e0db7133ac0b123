// SPDX-License-Identifier: MIT
// Attacks on the confidentiality of a connection, against the real server
// and client: each row plays an attacker who speaks the wire format, and
// each must fail. The attacker holds a key pair of its own and can record,
// replay and relay whatever crosses the network.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ClientConsole.h"
#include "CommandWords.h"
#include "LogLines.h"
#include "PeerStages.h"
#include "Pins.h"
#include "Replays.h"
#include "Report.h"
#include "ServerProcess.h"
#include "SocketCiphers.h"

namespace {

using namespace reliability;

// What a peer makes of a frame body: the plaintext, or a mark that it could
// not be decrypted.
std::string decryptedBy(Peer& peer, const std::string& body) {
    try {
        return testsupport::aesDecrypt(peer.socket(), body);
    } catch (const SocketException&) {
        return "<undecryptable>";
    }
}

// A reply frame as it crossed the wire: its length block and its body.
struct RecordedFrame {
    std::string lengthBlock;
    std::string body;
};

// Sends a request and records the raw reply, as an eavesdropper on the
// victim's connection sees it.
RecordedFrame recordReply(Peer& victim, const std::string& request) {
    victim.send(request);
    RecordedFrame reply;
    reply.lengthBlock = readBytes(victim.socket().getSocket(), 16, bounded(30s));
    const std::string length = decryptedBy(victim, reply.lengthBlock);
    EXPECT_EQ(length, "48") << "the victim reads the length of its own reply";
    reply.body = readBytes(victim.socket().getSocket(), 48, bounded(30s));
    return reply;
}

void expectServedByTheRealClient(const WorkDir& dir, int port) {
    testsupport::Process client(CLIENT_BINARY, dir.path());
    client.write(clientconsole::hostAndPort(port) + "hello\nexit\n");
    EXPECT_EQ(client.wait(bounded(30s)), std::optional<int>(0));
    EXPECT_EQ(client.readToEnd(bounded(5s)), clientconsole::echoedOnce("hello"));
}

// What `<program> --fingerprint` prints in dir, checked to end with status 0.
std::string fingerprintPrintedBy(const std::string& program, const WorkDir& dir) {
    testsupport::Process run(program, dir.path(), {"--fingerprint"});
    const std::string output = run.readToEnd(bounded(60s));
    EXPECT_EQ(run.wait(bounded(10s)), std::optional<int>(0));
    EXPECT_EQ(linesOf(output).size(), 1u) << output;
    return linesOf(output).empty() ? "" : linesOf(output).front();
}

// A server of the attacker's own on 127.0.0.1, with a key pair of its own:
// the near end of a relay, or an impostor.
class Impostor {
public:
    // On a port of its own, or on the given one, which a server held before.
    explicit Impostor(int port = 0) {
        listener.generateKeyPair();
        listener.generateSessionKey();
        if (port == 0) {
            listeningPort = listenOnLoopback(listener, 1);
            return;
        }
        listener.create();
        int one = 1;
        ::setsockopt(listener.getSocket(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        listener.bind("127.0.0.1", port);
        listener.listen(1);
        listeningPort = port;
    }
    ~Impostor() { closeIfOpen(listener); }
    int port() const { return listeningPort; }
    std::string fingerprint() { return fingerprintOf(*listener.getPublicKey()); }

    // Accepts the client and sends it bytes in place of a server's public
    // key. True when the client then went away without sending a byte.
    bool clientLeavesSilentlyAfter(const std::string& keyFrame) {
        if (!waitReadable(listener.getSocket(), bounded(30s))) return false;
        TCPSocket connection;
        listener.accept(&connection);
        limitWaits(connection.getSocket(), bounded(30s));
        const bool sent = sendAll(connection.getSocket(), keyFrame);
        const std::string answer = readToEnd(connection.getSocket(), bounded(30s));
        closeIfOpen(connection);
        return sent && answer.empty();
    }
    std::string ownKeyFrame() {
        const CryptoPP::RSAFunction& key = *listener.getPublicKey();
        return plainFrame(publicKeyMessage(key.GetModulus(), key.GetPublicExponent()));
    }

private:
    TCPSocket listener;
    int listeningPort = 0;
};

// The real client, which types its first request at once, meets a server at
// port that must make it give up at its first step.
struct ClientEnd {
    std::optional<int> status;
    std::string output;
};
ClientEnd runClientAgainst(const WorkDir& dir, int port, const std::function<bool()>& serve) {
    testsupport::Process client(CLIENT_BINARY, dir.path());
    client.write(clientconsole::hostAndPort(port) + kSecret + "\n");
    EXPECT_TRUE(serve()) << "the client sent bytes to a server it should have refused";
    ClientEnd end;
    end.status = client.wait(bounded(30s));
    end.output = client.readToEnd(bounded(5s));
    EXPECT_EQ(strayErrorOutput(client.stderrText()), "");
    return end;
}

const std::string kGaveUp = clientconsole::kKeyExchangeFailed;

// ---- The attacks ----

// Any client of the server learns the server-to-client key of its own
// connection. It must not open the replies on another.
void secondClientReadsTheFirstClientsReplies() {
    ServerProcess server;
    ASSERT_TRUE(server.ready());
    auto victim = inSession(server.port());
    auto attacker = inSession(server.port());
    const RecordedFrame reply = recordReply(*victim, kSecret);
    EXPECT_EQ(decryptedBy(*victim, reply.body), kEchoPrefix + kSecret) << "the victim reads its reply";
    EXPECT_NE(decryptedBy(*attacker, reply.body), kEchoPrefix + kSecret);
    EXPECT_NE(decryptedBy(*attacker, reply.lengthBlock), "48");
    EXPECT_EQ(attacker->request("hello"), kEchoPrefix + std::string("hello"))
        << "the attacker's own session still runs";
}

void replayWithinOneRun() {
    ServerProcess server;
    ASSERT_TRUE(server.ready());
    const RecordedSession recorded = recordSession(server.port(), server.publicKey());
    replay(server, recorded);
    Peer client(server.port());
    EXPECT_TRUE(client.exchangeKeys());
    EXPECT_EQ(client.request("hello"), kEchoPrefix + std::string("hello")) << "the next client is served";
}

void replayAfterARestart() {
    auto dir = std::make_shared<WorkDir>();
    RecordedSession recorded;
    {
        ServerProcess first(dir);
        ASSERT_TRUE(first.ready());
        recorded = recordSession(first.port(), first.publicKey());
        // The worker logs its end after its "OK": only then is the session
        // no longer running when the interrupt comes.
        std::vector<std::string> lines;
        EXPECT_TRUE(first.readUntil(loglines::terminated(0), lines, bounded(30s)));
        EXPECT_EQ(ServerProcess::checkShutdown(first.interrupt(bounded(10s)), 0, ServerProcess::kAnyCount),
                  "");
    }
    ServerProcess second(dir);
    ASSERT_TRUE(second.ready());
    replay(second, recorded);
}

// The client has met the server at its address; then a relay takes the
// address over and shows its own key, to read the traffic and pass it on.
void relayAgainstAPinningClient() {
    auto serverDir = std::make_shared<WorkDir>();
    WorkDir clientDir;
    int port = 0;
    std::string serverFingerprint;
    {
        // The server makes its key pair when it starts; --fingerprint then
        // shows the key the clients will see.
        ServerProcess server(serverDir);
        ASSERT_TRUE(server.ready());
        serverFingerprint = fingerprintPrintedBy(SERVER_BINARY, *serverDir);
        EXPECT_EQ(serverFingerprint, fingerprintOfKeyFile(serverDir->file("bin/public.key")));
        port = server.port();
        expectServedByTheRealClient(clientDir, port);
        server.interrupt(bounded(10s));
    }
    const std::string pinned = "127.0.0.1 " + std::to_string(port) + " " + serverFingerprint + "\n";
    ASSERT_EQ(readFile(clientDir.file("bin/known_servers")), pinned);

    Impostor relay(port);
    const ClientEnd end = runClientAgainst(
        clientDir, port, [&] { return relay.clientLeavesSilentlyAfter(relay.ownKeyFrame()); });
    EXPECT_EQ(end.status, std::optional<int>(255));
    const std::string where = "line 1 of " + clientDir.file("bin/known_servers");
    EXPECT_EQ(end.output, clientconsole::kConnectedStart +
                              std::string("Server key mismatch: 127.0.0.1 port ") + std::to_string(port) +
                              " shows the key " + relay.fingerprint() + ", but " + where + " pins " +
                              serverFingerprint +
                              ". If the server's key was changed on purpose, remove its pins with 'client "
                              "--forget 127.0.0.1 " +
                              std::to_string(port) + "' and connect again.\n" + kGaveUp);
    EXPECT_EQ(readFile(clientDir.file("bin/known_servers")), pinned) << "the pin stays as it was";
}

void unlistedClientAgainstAnAllowList() {
    WorkDir listedClient;
    const std::string listed = fingerprintPrintedBy(CLIENT_BINARY, listedClient);
    EXPECT_EQ(listed, fingerprintOfKeyFile(listedClient.file("bin/public_client.key")));
    auto dir = std::make_shared<WorkDir>();
    writeFile(dir->file("bin/authorized_clients"), "# the office\n\n" + listed + "\n");
    ServerProcess server(dir);
    ASSERT_TRUE(server.ready());

    auto outsider = pastServerKey(server.port());
    EXPECT_TRUE(outsider->sendOwnKey());
    EXPECT_TRUE(outsider->closedByServer(bounded(30s))) << "the server went on with an unlisted client";
    EXPECT_EQ(outsider->bytesSeen(), 0u) << "the server sent its session-key block to an unlisted client";
    std::vector<std::string> seen;
    EXPECT_TRUE(server.readUntil(loglines::refusedUnlisted(fingerprintOf(outsider->ownPublicKey())), seen,
                                 bounded(30s)));
    expectServedByTheRealClient(listedClient, server.port());
}

// Reads the server's lines until none has come for a while.
std::vector<std::string> linesUntilQuiet(ServerProcess& server) {
    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + bounded(60s);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::optional<std::string> line = server.nextLine(bounded(3s));
        if (!line) break;
        seen.push_back(*line);
    }
    return seen;
}

// Strangers that connect and leave at once, and strangers whose keys the
// allow-list does not name, try to fill the log: it holds a few burst lines,
// and the first refused client's, however many they send.
void floodOfBareConnectsAndUnlistedKeys() {
    WorkDir listedClient;
    const std::string listed = fingerprintPrintedBy(CLIENT_BINARY, listedClient);
    auto dir = std::make_shared<WorkDir>();
    writeFile(dir->file("bin/authorized_clients"), listed + "\n");
    ServerProcess server(dir);
    ASSERT_TRUE(server.ready());
    const int floods = scaled(500);
    for (int i = 0; i < floods; ++i) rawConnect(server.port(), bounded(10s)).reset();
    for (int i = 0; i < floods; ++i) {
        auto outsider = pastServerKey(server.port());
        if (outsider->sendOwnKey()) outsider->closedByServer(bounded(30s));
    }
    const std::vector<std::string> seen = linesUntilQuiet(server);
    EXPECT_LE(seen.size(), 12u) << 2 * floods << " connections wrote " << seen.size() << " lines";
    expectServedByTheRealClient(listedClient, server.port());
}

// Strangers fill the replay record with their exchanges. The server fails
// closed, and its lines say how fast the record filled and what to do.
void strangersFillTheReplayRecord() {
    ServerProcess server(ServerProcess::MoreConfig{"replay-record-limit = 10\n"});
    ASSERT_TRUE(server.ready());
    for (int i = 0; i < 10; ++i) {
        Peer stranger(server.port());
        EXPECT_TRUE(stranger.exchangeKeys()) << "stranger " << i;
    }
    const std::string advice =
        "rotate the key pair, raise replay-record-limit, or move clients to TLS (tls-port), which needs no "
        "record";
    std::vector<std::string> seen;
    EXPECT_TRUE(server.readUntil(
        [&](const std::string& line) {
            return line.rfind("TCP: The replay record bin/seen_key_blocks holds 8 entries, 80 %", 0) == 0 &&
                   line.find(" entries a second it took lately it is full in ") != std::string::npos &&
                   line.find(advice) != std::string::npos;
        },
        seen, bounded(30s)))
        << "no line at 80 % with the rate and what to do";
    auto refused = pastServerBlock(server.port());
    refused->sendOwnBlock();
    EXPECT_TRUE(refused->closedByServer(bounded(30s)));
    EXPECT_EQ(refused->bytesSeen(), 0u) << "a session past the record's bound";
    EXPECT_TRUE(server.readUntil(
        loglines::refusingConnections(
            "the replay record bin/seen_key_blocks is full (replay-record-limit): " + advice),
        seen, bounded(30s)));
}

// Texts in place of a public key that are not the one spelling of a
// 1024-bit key. Each gets its own row for the server and for the client.
struct BadKey {
    std::string name;
    std::function<std::string(const CryptoPP::RSAFunction& key)> text;
};

std::vector<BadKey> badKeys() {
    auto message = [](const CryptoPP::RSAFunction& k) { return publicKeyMessage(k.GetModulus(), 17); };
    return {
        {"a leading zero", [message](const CryptoPP::RSAFunction& k) { return "0" + message(k); }},
        {"a plus sign", [message](const CryptoPP::RSAFunction& k) { return "+" + message(k); }},
        {"a line end after it", [message](const CryptoPP::RSAFunction& k) { return message(k) + "\n"; }},
        {"the modulus in hexadecimal",
         [](const CryptoPP::RSAFunction& k) { return toHex(bigEndian(k.GetModulus(), 128)) + "h. 17."; }},
        {"a 1023-bit modulus",
         [](const CryptoPP::RSAFunction& k) {
             CryptoPP::Integer shorter = k.GetModulus() >> 1;
             if (shorter.IsEven()) ++shorter;
             return publicKeyMessage(shorter, 17);
         }},
        {"a 2048-bit modulus",
         [](const CryptoPP::RSAFunction&) { return publicKeyMessage(freshKeyPair(2048).GetModulus(), 17); }},
    };
}

void badKeyToTheServer(const BadKey& bad) {
    ServerProcess server;
    ASSERT_TRUE(server.ready());
    auto peer = pastServerKey(server.port());
    EXPECT_TRUE(peer->sendRaw(plainFrame(bad.text(peer->ownPublicKey()))));
    EXPECT_TRUE(peer->closedByServer(bounded(30s))) << "the server went on with the key";
    EXPECT_EQ(peer->bytesSeen(), 0u) << "the server sent a session-key block under the key";
    Peer client(server.port());
    EXPECT_TRUE(client.exchangeKeys());
    EXPECT_EQ(client.request("hello"), kEchoPrefix + std::string("hello"));
}

void badKeyToTheClient(const BadKey& bad) {
    Impostor impostor;
    WorkDir clientDir;
    CryptoPP::RSAFunction key;
    key.Initialize(freshKeyPair(1024).GetModulus(), 17);
    const std::string frame = plainFrame(bad.text(key));
    const ClientEnd end = runClientAgainst(clientDir, impostor.port(),
                                           [&] { return impostor.clientLeavesSilentlyAfter(frame); });
    EXPECT_EQ(end.status, std::optional<int>(255));
    EXPECT_EQ(end.output, clientconsole::kConnectedStart + kGaveUp);
    EXPECT_EQ(readFile(clientDir.file("bin/known_servers")), "") << "a refused key is never pinned";
}

struct Attack {
    std::string name;
    std::function<void()> run;
};

std::vector<Attack> attacks() {
    std::vector<Attack> table = {
        {"a second client decrypts the first client's replies", secondClientReadsTheFirstClientsReplies},
        {"a recorded exchange and its frames replayed in the same run", replayWithinOneRun},
        {"a recorded exchange and its frames replayed after a restart", replayAfterARestart},
        {"a relay with its own keys against a client that has pinned the server", relayAgainstAPinningClient},
        {"an unlisted client against an allow-list", unlistedClientAgainstAnAllowList},
        {"a flood of bare connects and unlisted keys to fill the log", floodOfBareConnectsAndUnlistedKeys},
        {"strangers' exchanges to fill the replay record", strangersFillTheReplayRecord},
    };
    for (const BadKey& bad : badKeys()) {
        table.push_back(
            {"a public key with " + bad.name + " to the server", [bad] { badKeyToTheServer(bad); }});
        table.push_back(
            {"a public key with " + bad.name + " to the client", [bad] { badKeyToTheClient(bad); }});
    }
    return table;
}

}  // namespace

TEST(Attacks, EachFailsAgainstTheRealServerAndClient) {
    int tried = 0;
    for (const Attack& attack : attacks()) {
        SCOPED_TRACE(attack.name);
        const int failuresBefore = failuresSoFar();
        attack.run();
        ++tried;
        printLine("[attack] " + attack.name + ": " +
                  (failuresSoFar() > failuresBefore ? "SUCCEEDED" : "refused"));
    }
    printLine("[figures] attacks tried: " + std::to_string(tried));
}
