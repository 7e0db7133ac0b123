// SPDX-License-Identifier: MIT
// TLS beside the fixed wire, against the real server and client: sessions
// over TLS, the five slots that both listeners share, the attacks that TLS
// must turn away (a relay with a certificate of its own, a recorded session
// replayed, an attacker asking for the fixed wire), and handshakes with
// OpenSSL's own command-line programs on either side.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CommandWords.h"
#include "Internal.h"
#include "LogLines.h"
#include "PeerStages.h"
#include "Pins.h"
#include "Replays.h"
#include "ServerProcess.h"
#include "TlsChannel.h"
#include "TlsContext.h"
#include "TlsHandshake.h"
#include "TlsIdentity.h"
#include "Wire.h"

namespace {

using namespace reliability;

// A server that also listens for TLS, on a port of its own.
struct TlsServer {
    int tlsPort = freePort();
    std::unique_ptr<ServerProcess> server = std::make_unique<ServerProcess>(
        ServerProcess::MoreConfig{"tls-port = " + std::to_string(tlsPort) + "\n"});
};

// A server in dir, set up beforehand, that also serves TLS on tlsPort,
// with the further entries.
std::unique_ptr<ServerProcess> serverWithTls(const std::shared_ptr<WorkDir>& dir, int tlsPort,
                                             const std::string& more = "") {
    dir->setFurtherEntries(more + "tls-port = " + std::to_string(tlsPort) + "\n");
    return std::make_unique<ServerProcess>(dir);
}

struct ClientEnd {
    std::optional<int> status;
    std::string output;
};

ClientEnd runClient(const WorkDir& dir, const std::vector<std::string>& arguments, const std::string& input) {
    testsupport::Process client(CLIENT_BINARY, dir.path(), arguments);
    client.write(input);
    client.closeStdin();
    ClientEnd end;
    end.output = client.readToEnd(bounded(60s));
    end.status = client.wait(bounded(30s));
    return end;
}

std::vector<std::string> toServer(int port, std::vector<std::string> options = {}) {
    options.push_back("127.0.0.1");
    options.push_back(std::to_string(port));
    return options;
}

// The one line that `program --fingerprint --tls` prints in dir.
std::string tlsFingerprintPrintedBy(const std::string& program, const WorkDir& dir) {
    testsupport::Process run(program, dir.path(), {"--fingerprint", "--tls"});
    const std::string output = run.readToEnd(bounded(60s));
    EXPECT_EQ(run.wait(bounded(10s)), std::optional<int>(0)) << output;
    return output.empty() ? "" : output.substr(0, output.find('\n'));
}

std::string tlsPin(int port, const std::string& fingerprint) {
    return "127.0.0.1 " + std::to_string(port) + " " + fingerprint + " tls\n";
}

bool readsLine(ServerProcess& server, const std::string& line, std::vector<std::string>* seen = nullptr) {
    std::vector<std::string> lines;
    const bool found = server.readUntil(line, lines, bounded(30s));
    if (seen) *seen = lines;
    return found;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The fingerprint of the key in a PEM certificate, as the pins take it.
std::string fingerprintOfCertificate(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (certificate == nullptr) return "";
    const std::string spki = securesocket::subjectPublicKeyInfoOf(X509_get0_pubkey(certificate));
    X509_free(certificate);
    return securesocket::fingerprintOfSpkiDer(spki);
}

// An Ed25519 key and a self-signed certificate for it, made by openssl in dir.
bool makeOpensslIdentity(const WorkDir& dir) {
    testsupport::Process made("/usr/bin/openssl", dir.path(),
                              {"req", "-x509", "-newkey", "ed25519", "-nodes", "-keyout", "key.pem", "-out",
                               "cert.pem", "-subj", "/CN=openssl", "-days", "1"});
    made.readToEnd(bounded(30s));
    return made.wait(bounded(30s)) == std::optional<int>(0);
}

// A TLS session driven by hand, with an identity of its own: a message may
// be begun and left unfinished, which the client never does.
class HandDrivenTlsPeer {
public:
    explicit HandDrivenTlsPeer(int port) : socket(rawConnect(port, bounded(30s))) {
        if (!socket) return;
        limitWaits(socket.get(), bounded(60s));
        securesocket::TlsHandshake handshake(context(), [](const std::string&) { return std::string(); });
        using Need = securesocket::TlsHandshake::Need;
        while (handshake.need() == Need::bytes) {
            if (!flush(handshake)) return;
            std::string bytes = readSome(handshake.wanted());
            if (bytes.empty()) return;
            handshake.feed(bytes.data(), bytes.size());
        }
        if (handshake.need() != Need::done) return;
        channel = std::make_unique<securesocket::TlsChannel>(std::move(handshake.split().channel));
        connected = flush(*channel);
    }
    bool ready() const { return connected; }
    // The kernel would buffer tens of megabytes for a peer that does not
    // read; kept small, a large reply has to wait for this one.
    void limitReceiveBuffer() {
        const int bytes = 64 * 1024;
        ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }

    // The header of a message of length bytes and its first bytes.
    bool begin(std::size_t length, const std::string& firstBytes) {
        channel->beginMessage(length);
        return sendPayload(firstBytes);
    }
    bool sendPayload(const std::string& bytes) {
        channel->writePayload(bytes.data(), bytes.size());
        return flush(*channel);
    }
    bool send(const std::string& message) { return begin(message.size(), message); }
    // The next message, or nothing once the session has ended.
    std::optional<std::string> receive() {
        securesocket::PlainFrameDecoder decoder(securesocket::PlainFrameDecoder::Mode::keep);
        for (;;) {
            const securesocket::TlsChannel::Step step = channel->receive(decoder);
            if (step == securesocket::TlsChannel::Step::message) return decoder.takeMessage();
            if (step != securesocket::TlsChannel::Step::needMore || !flush(*channel)) return std::nullopt;
            const std::string bytes = readSome(64 * 1024);
            if (bytes.empty()) return std::nullopt;
            channel->feed(bytes.data(), bytes.size());
        }
    }

private:
    static const securesocket::TlsContext& context() {
        static const securesocket::TlsIdentity identity = securesocket::TlsIdentity::generate();
        static const securesocket::TlsContext shared(securesocket::TlsRole::client, identity);
        return shared;
    }
    template <typename Machine>
    bool flush(Machine& machine) {
        const std::string out(machine.pending());
        machine.sent(out.size());
        return sendAll(socket.get(), out);
    }
    // What has arrived, up to most bytes; empty once the peer has gone.
    std::string readSome(std::size_t most) {
        std::string bytes(most, '\0');
        const ssize_t n = ::recv(socket.get(), bytes.data(), bytes.size(), 0);
        bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return bytes;
    }

    Descriptor socket;
    std::unique_ptr<securesocket::TlsChannel> channel;
    bool connected = false;
};

std::string memoryLimit(long long bytes) { return "message-memory-limit = " + std::to_string(bytes) + "\n"; }

// ---- Sessions ----

TEST(TlsSessions, EchoTestAndExitOverTlsBesideTheFixedWireWithOnePinOfEach) {
    TlsServer tls;
    ASSERT_TRUE(tls.server->ready()) << tls.server->errors();
    ServerProcess& server = *tls.server;
    WorkDir clientDir;
    const ClientEnd overTls =
        runClient(clientDir, toServer(tls.tlsPort, {"--tls"}), "hello\ntest\n1\nexit\n");
    EXPECT_EQ(overTls.status, std::optional<int>(0)) << overTls.output;
    EXPECT_EQ(
        overTls.output.rfind("Created socket\nConnected\n> Received: You said: hello\n> Size in MB: ", 0), 0u)
        << overTls.output;
    EXPECT_TRUE(contains(overTls.output, "Transferred 1 MB  in ")) << overTls.output;
    EXPECT_TRUE(contains(overTls.output, "> Exiting\nSocket closed\n")) << overTls.output;
    EXPECT_TRUE(readsLine(server, loglines::received(0, "hello")));
    EXPECT_TRUE(readsLine(server, loglines::receivedBytes(1000000)));
    EXPECT_TRUE(readsLine(server, loglines::terminated(0)));

    const std::string identity = tlsFingerprintPrintedBy(SERVER_BINARY, server.dir());
    EXPECT_EQ(identity,
              securesocket::fingerprintOfSpkiDer(readFile(server.dir().file("bin/tls_public.key"))));
    EXPECT_EQ(readFile(clientDir.file("bin/known_servers")), tlsPin(tls.tlsPort, identity));

    // The same client on the fixed wire's port: a pin of the other protocol beside it.
    const ClientEnd fixed = runClient(clientDir, toServer(server.port()), "hello\nexit\n");
    EXPECT_EQ(fixed.status, std::optional<int>(0)) << fixed.output;
    EXPECT_EQ(readFile(clientDir.file("bin/known_servers")),
              tlsPin(tls.tlsPort, identity) + "127.0.0.1 " + std::to_string(server.port()) + " " +
                  fingerprintOfKeyFile(server.dir().file("bin/public.key")) + "\n");
}

TEST(TlsSessions, AServerThatNeverSpeaksTlsWritesNoTlsFile) {
    ServerProcess server;
    ASSERT_TRUE(server.ready());
    WorkDir clientDir;
    EXPECT_EQ(runClient(clientDir, toServer(server.port()), "hello\nexit\n").status, std::optional<int>(0));
    for (const char* file : {"bin/tls_public.key", "bin/tls_private.key"})
        EXPECT_FALSE(std::ifstream(server.dir().file(file)).good()) << file;
    for (const char* file : {"bin/tls_public_client.key", "bin/tls_private_client.key"})
        EXPECT_FALSE(std::ifstream(clientDir.file(file)).good()) << file;
}

// Three sessions on the fixed wire and two over TLS take every slot; a sixth
// client, over TLS, starts only once one of the five has ended.
TEST(TlsSessions, BothListenersShareTheFiveSessionSlots) {
    TlsServer tls;
    ASSERT_TRUE(tls.server->ready());
    ServerProcess& server = *tls.server;
    std::vector<std::unique_ptr<Peer>> fixedWire;
    for (int i = 0; i < 3; ++i) {
        fixedWire.push_back(inSession(server.port()));
        ASSERT_TRUE(readsLine(server, loglines::kClientConnected));
    }
    std::vector<std::unique_ptr<WorkDir>> dirs;
    std::vector<std::unique_ptr<testsupport::Process>> tlsClients;
    for (int i = 0; i < 3; ++i) {
        dirs.push_back(std::make_unique<WorkDir>());
        tlsClients.push_back(std::make_unique<testsupport::Process>(CLIENT_BINARY, dirs.back()->path(),
                                                                    toServer(tls.tlsPort, {"--tls"})));
        if (i < 2) {
            tlsClients.back()->write("hello\n");
            ASSERT_TRUE(tlsClients.back()->expect("Received: You said: hello\n", bounded(30s)));
        }
    }
    ASSERT_TRUE(readsLine(server, loglines::kServerSleeping));
    tlsClients.back()->write("last\n");
    EXPECT_EQ(fixedWire.front()->request(kExitCommand), kOkReply);
    std::vector<std::string> beforeTheEnd;
    ASSERT_TRUE(readsLine(server, loglines::terminated(0), &beforeTheEnd));
    for (const std::string& line : beforeTheEnd) EXPECT_NE(line, loglines::kClientConnected);
    EXPECT_TRUE(readsLine(server, loglines::kClientConnected));
    EXPECT_TRUE(tlsClients.back()->expect("Received: You said: last\n", bounded(30s)));
}

// bin/authorized_clients may list TLS identities beside RSA keys; with it,
// only a listed client is served over TLS too.
TEST(TlsSessions, AnAllowListServesOnlyItsClientsOverTls) {
    WorkDir listed;
    WorkDir unlisted;
    const std::string listedIdentity = tlsFingerprintPrintedBy(CLIENT_BINARY, listed);
    const std::string unlistedIdentity = tlsFingerprintPrintedBy(CLIENT_BINARY, unlisted);
    auto dir = std::make_shared<WorkDir>();
    const int tlsPort = freePort();
    writeFile(dir->file("bin/authorized_clients"), "# over TLS\n" + listedIdentity + "\n");
    EXPECT_EQ(listedIdentity,
              securesocket::fingerprintOfSpkiDer(readFile(listed.file("bin/tls_public_client.key"))));
    const auto started = serverWithTls(dir, tlsPort);
    ServerProcess& server = *started;
    ASSERT_TRUE(server.ready());
    const ClientEnd refused = runClient(unlisted, toServer(tlsPort, {"--tls"}), "hello\nexit\n");
    EXPECT_EQ(refused.status, std::optional<int>(255));
    EXPECT_FALSE(contains(refused.output, "Received:")) << refused.output;
    EXPECT_TRUE(readsLine(server, loglines::refusedUnlisted(unlistedIdentity)));
    EXPECT_EQ(runClient(listed, toServer(tlsPort, {"--tls"}), "hello\nexit\n").status, std::optional<int>(0));
    EXPECT_TRUE(readsLine(server, loglines::received(0, "hello")));
}

// Once every client has moved: the fixed wire off, and no port entry.
TEST(TlsSessions, WithTheFixedWireOffTheServerServesTlsAlone) {
    WorkDir dir;
    const int tlsPort = freePort();
    writeFile(dir.file("socket.conf"),
              "bind-ip = 127.0.0.1\nrsa-protocol = no\ntls-port = " + std::to_string(tlsPort) + "\n");
    ServerProcess server(dir, tlsPort, ServerProcess::Start::asSetUp);
    ASSERT_TRUE(waitUntilListening(server.process(), tlsPort)) << server.errors();
    WorkDir clientDir;
    EXPECT_EQ(runClient(clientDir, toServer(tlsPort, {"--tls"}), "hello\nexit\n").status,
              std::optional<int>(0));
    EXPECT_TRUE(readsLine(server, loglines::received(0, "hello")));
}

// A full replay record refuses the fixed wire's next client, and TLS, which
// needs no record, goes on serving.
TEST(TlsSessions, AFullReplayRecordRefusesTheFixedWireOnly) {
    auto dir = std::make_shared<WorkDir>();
    const int tlsPort = freePort();
    const auto started = serverWithTls(dir, tlsPort, "replay-record-limit = 1\n");
    ServerProcess& server = *started;
    ASSERT_TRUE(server.ready());
    WorkDir clientDir;
    EXPECT_EQ(runClient(clientDir, toServer(server.port()), "hello\nexit\n").status, std::optional<int>(0));
    const ClientEnd refused = runClient(clientDir, toServer(server.port()), "again\nexit\n");
    EXPECT_EQ(refused.status, std::optional<int>(255));
    EXPECT_FALSE(contains(refused.output, "Received:")) << refused.output;
    EXPECT_EQ(runClient(clientDir, toServer(tlsPort, {"--tls"}), "over TLS\nexit\n").status,
              std::optional<int>(0));
    std::vector<std::string> seen;
    EXPECT_TRUE(readsLine(server, loglines::received(1, "over TLS"), &seen)) << testing::PrintToString(seen);
    for (const std::string& line : seen) EXPECT_EQ(line.find("again"), std::string::npos) << line;
}

// session-idle-limit holds over TLS as on the fixed wire.
TEST(TlsSessions, ASilentTlsSessionEndsAtTheIdleLimit) {
    auto dir = std::make_shared<WorkDir>();
    const int tlsPort = freePort();
    const auto started = serverWithTls(dir, tlsPort, "session-idle-limit = 1\n");
    ServerProcess& server = *started;
    ASSERT_TRUE(server.ready());
    WorkDir clientDir;
    testsupport::Process client(CLIENT_BINARY, clientDir.path(), toServer(tlsPort, {"--tls"}));
    client.write("hello\n");
    ASSERT_TRUE(client.expect("Received: You said: hello\n", bounded(30s)));
    EXPECT_TRUE(readsLine(server, loglines::endedSilent(0, 1)));
}

// message-min-rate holds over TLS as on the fixed wire, both ways: a request
// dripped a record of one byte at a time, each far inside the idle limit,
// and a large reply its client never reads, each end their session with
// the line of their bound.
TEST(TlsSessions, ADrippedRequestAndAReplyNeverReadEndAtTheMinimumRate) {
    struct Case {
        const char* name;
        std::function<void(HandDrivenTlsPeer&)> attack;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"a request dripped a byte at a time",
         [](HandDrivenTlsPeer& peer) {
             EXPECT_TRUE(peer.begin(4096, "d"));
             for (int i = 0; i < 30 && peer.sendPayload("d"); ++i) std::this_thread::sleep_for(300ms);
         },
         loglines::endedSlowRequest(0, 1024)},
        {"a reply never read",
         [](HandDrivenTlsPeer& peer) {
             peer.limitReceiveBuffer();
             // In pieces, so that its first bytes go out at once.
             const std::string piece(1 << 20, 'r');
             EXPECT_TRUE(peer.begin(24 * piece.size(), piece));
             for (int i = 1; i < 24; ++i) EXPECT_TRUE(peer.sendPayload(piece));
         },
         loglines::endedSlowReply(0, 1024)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto dir = std::make_shared<WorkDir>();
        const int tlsPort = freePort();
        const auto started = serverWithTls(dir, tlsPort, "session-idle-limit = 1\n");
        ServerProcess& server = *started;
        ASSERT_TRUE(server.ready());
        HandDrivenTlsPeer peer(tlsPort);
        ASSERT_TRUE(peer.ready());
        c.attack(peer);
        std::vector<std::string> seen;
        EXPECT_TRUE(readsLine(server, c.line, &seen)) << testing::PrintToString(seen);
        EXPECT_TRUE(readsLine(server, loglines::terminated(0)));
    }
}

// The length is in before the payload: a message whose echo could never fit
// the budget ends its session before the server holds its body, and the
// server goes on.
TEST(TlsSessions, AMessageThatCouldNeverFitEndsItsSessionBeforeItsBodyIsHeld) {
    auto dir = std::make_shared<WorkDir>();
    const int tlsPort = freePort();
    const auto started = serverWithTls(dir, tlsPort, memoryLimit(8LL << 20));
    ServerProcess& server = *started;
    ASSERT_TRUE(server.ready());
    HandDrivenTlsPeer peer(tlsPort);
    ASSERT_TRUE(peer.ready());
    const long before = server.process().residentKiB();

    ASSERT_TRUE(peer.begin(std::size_t{1} << 30, std::string(64 * 1024, 'x')));
    std::vector<std::string> seen;
    EXPECT_TRUE(readsLine(server, "TCP: Message too large to hold.", &seen)) << testing::PrintToString(seen);
    EXPECT_TRUE(readsLine(server, loglines::kClosedUnexpectedly));
    EXPECT_EQ(peer.receive(), std::nullopt) << "the session went on";
    if (kResidentMemoryMeaningful) {
        EXPECT_LE(server.process().peakResidentKiB() - before, 16 * 1024) << "the server held the body";
    }

    HandDrivenTlsPeer next(tlsPort);
    ASSERT_TRUE(next.ready());
    ASSERT_TRUE(next.send("hello"));
    EXPECT_EQ(next.receive(), std::optional<std::string>(kEchoPrefix + std::string("hello")));
}

// Two echoes that fit the budget only one at a time: while the first is cut
// short, the second's body is not read (its sender stays blocked) and not
// held; once the first is answered, the second is.
TEST(TlsSessions, EchoesThatFitOnlyOneAtATimeAreServedOneAfterTheOther) {
    const std::size_t messageBytes = 48 << 20;
    auto dir = std::make_shared<WorkDir>();
    const int tlsPort = freePort();
    const auto started =
        serverWithTls(dir, tlsPort, memoryLimit(2 * static_cast<long long>(messageBytes) + (1 << 20)));
    ServerProcess& server = *started;
    ASSERT_TRUE(server.ready());
    HandDrivenTlsPeer first(tlsPort), second(tlsPort);
    ASSERT_TRUE(first.ready());
    ASSERT_TRUE(second.ready());
    const long before = server.process().residentKiB();

    // More than the kernel's buffers hold: once it is written, the server has
    // read past the header, so the first has its share.
    const std::string piece(1 << 20, 'a');
    ASSERT_TRUE(first.begin(messageBytes, piece));
    for (std::size_t sent = piece.size(); sent + piece.size() < messageBytes; sent += piece.size())
        ASSERT_TRUE(first.sendPayload(piece));
    std::atomic<bool> secondSent{false};
    std::thread sender([&] {
        bool sent = second.begin(messageBytes, piece);
        for (std::size_t at = piece.size(); sent && at < messageBytes; at += piece.size())
            sent = second.sendPayload(piece);
        secondSent = sent;
    });
    std::vector<std::string> seen;
    const auto anEcho = [](const std::string& line) { return contains(line, " received"); };
    EXPECT_FALSE(server.readUntil(anEcho, seen, 2s)) << testing::PrintToString(seen);
    EXPECT_FALSE(secondSent) << "the second body was read while the first held the budget";
    if (kResidentMemoryMeaningful) {
        EXPECT_LE(server.process().residentKiB() - before, static_cast<long>(messageBytes >> 10) + 16 * 1024)
            << "the second body was held beside the first";
    }

    ASSERT_TRUE(first.sendPayload(std::string(messageBytes % piece.size() + piece.size(), 'a')));
    const std::optional<std::string> firstReply = first.receive();
    ASSERT_TRUE(firstReply.has_value());
    EXPECT_EQ(firstReply->size(), messageBytes + 10);
    sender.join();
    EXPECT_TRUE(secondSent);
    const std::optional<std::string> secondReply = second.receive();
    ASSERT_TRUE(secondReply.has_value());
    EXPECT_EQ(secondReply->size(), messageBytes + 10);
    EXPECT_EQ(secondReply->compare(0, sizeof kEchoPrefix - 1, kEchoPrefix), 0);
}

// ---- Attacks ----

// A relay that presents a certificate of its own, in place of the server the
// client has met: a second server with its own identity on the same port.
TEST(TlsAttacks, ARelayWithACertificateOfItsOwnIsRefusedByThePin) {
    WorkDir clientDir;
    int tlsPort = 0;
    std::string identity;
    {
        TlsServer real;
        ASSERT_TRUE(real.server->ready());
        tlsPort = real.tlsPort;
        EXPECT_EQ(runClient(clientDir, toServer(tlsPort, {"--tls"}), "hello\nexit\n").status,
                  std::optional<int>(0));
        identity = tlsFingerprintPrintedBy(SERVER_BINARY, real.server->dir());
        real.server->interrupt(bounded(10s));
    }
    ServerProcess relay(ServerProcess::MoreConfig{"tls-port = " + std::to_string(tlsPort) + "\n"});
    ASSERT_TRUE(relay.ready());
    const std::string relayIdentity = tlsFingerprintPrintedBy(SERVER_BINARY, relay.dir());
    // No --tls: the pin alone makes the client speak TLS.
    const ClientEnd end = runClient(clientDir, toServer(tlsPort), std::string(kSecret) + "\n");
    EXPECT_EQ(end.status, std::optional<int>(255));
    EXPECT_EQ(end.output, "Created socket\nConnected\nServer TLS identity mismatch: 127.0.0.1 port " +
                              std::to_string(tlsPort) + " shows the TLS identity " + relayIdentity +
                              ", but line 1 of " + clientDir.file("bin/known_servers") + " pins " + identity +
                              ". If the server's key was changed on purpose, remove its pins with 'client "
                              "--forget 127.0.0.1 " +
                              std::to_string(tlsPort) +
                              "' and connect again.\nTLS handshake failed\nExiting\nSocket closed\n");
    EXPECT_EQ(readFile(clientDir.file("bin/known_servers")), tlsPin(tlsPort, identity));
    // The relay's first session is the next client's: the refused one had none.
    WorkDir other;
    EXPECT_EQ(runClient(other, toServer(tlsPort, {"--tls"}), "after\nexit\n").status, std::optional<int>(0));
    EXPECT_TRUE(readsLine(relay, loglines::received(0, "after")));
}

// One connection taken on a port of its own and passed to the server at
// serverPort, on a thread of its own: relay gets both ends once both are up.
class OneConnectionRelay {
public:
    using Relay = std::function<void(int client, int server)>;
    OneConnectionRelay(int serverPort, Relay relay) {
        listeningPort = listenOnLoopback(listener, 1);
        worker = std::thread([this, serverPort, relay] {
            if (!waitReadable(listener.getSocket(), bounded(30s))) return;
            const Descriptor client(::accept(listener.getSocket(), nullptr, nullptr));
            const Descriptor server = rawConnect(serverPort, bounded(30s));
            limitWaits(client.get(), bounded(30s));
            limitWaits(server.get(), bounded(30s));
            relay(client.get(), server.get());
        });
    }
    ~OneConnectionRelay() {
        join();
        closeIfOpen(listener);
    }
    OneConnectionRelay(const OneConnectionRelay&) = delete;
    OneConnectionRelay& operator=(const OneConnectionRelay&) = delete;
    int port() const { return listeningPort; }
    // Waits until the relayed session has ended.
    void join() {
        if (worker.joinable()) worker.join();
    }

private:
    TCPSocket listener;
    int listeningPort = 0;
    std::thread worker;
};

// Copies one connection both ways, keeping what the client sent.
class RecordingRelay {
public:
    // alterFromServer may change each piece the server sends on its way.
    explicit RecordingRelay(int serverPort, std::function<void(std::string&)> alterFromServer = {})
        : alterFromServer(std::move(alterFromServer)),
          relay(serverPort, [this](int client, int server) { copyBothWays(client, server); }) {}
    int port() const { return relay.port(); }
    // Once the session has ended.
    std::string fromClient() {
        relay.join();
        return recorded;
    }

private:
    void copyBothWays(int client, int server) {
        pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        bool open[2] = {true, true};
        while (open[0] || open[1]) {
            if (::poll(ends, 2, static_cast<int>(bounded(30s).count())) <= 0) return;
            for (int side = 0; side < 2; ++side) {
                if (!open[side] || ends[side].revents == 0) continue;
                char buffer[65536];
                const ssize_t n = ::recv(ends[side].fd, buffer, sizeof buffer, 0);
                const int to = side == 0 ? server : client;
                if (n <= 0) {
                    open[side] = false;
                    ends[side].fd = -1;
                    ::shutdown(to, SHUT_WR);
                    continue;
                }
                std::string piece(buffer, static_cast<std::size_t>(n));
                if (side == 0) recorded += piece;
                if (side == 1 && alterFromServer) alterFromServer(piece);
                sendAll(to, piece);
            }
        }
    }

    const std::function<void(std::string&)> alterFromServer;
    std::string recorded;
    // Last: its thread uses the rest.
    OneConnectionRelay relay;
};

// One plain frame read off fd whole: its header, the 0x00, the payload.
std::string readPlainFrame(int fd) {
    std::string header;
    for (std::string byte; (byte = readBytes(fd, 1, bounded(30s))).size() == 1 && byte[0] != '\0';)
        header += byte;
    if (header.empty() || header.size() > 9) return "";
    return header + '\0' + readBytes(fd, std::stoul(header), bounded(30s));
}

// The relay of the fixed wire that needs no key of anyone's: it shows the
// client the server's real public key (so the pin matches), shows the server
// a key of its own, unwraps the session key the server wraps for it, wraps
// the same key for the client, and passes the client's own block through
// (it is fresh, so the replay record admits it). Then it passes every frame
// on, and reads each reply in clear on the way.
class FixedWireRelay {
public:
    explicit FixedWireRelay(int serverPort)
        : own(freshKeyPair(1024)),
          relay(serverPort, [this](int client, int server) { relayOne(client, server); }) {}
    int port() const { return relay.port(); }
    // Once the session has ended: every reply, as the relay read it.
    std::vector<std::string> readReplies() {
        relay.join();
        return replies;
    }

private:
    void relayOne(int client, int server) {
        sendAll(client, readPlainFrame(server));
        const std::string clientFrame = readPlainFrame(client);
        const std::optional<CryptoPP::RSAFunction> clientKey =
            parsePublicKeyMessage(clientFrame.substr(clientFrame.find('\0') + 1));
        if (!clientKey) return;
        sendAll(server, plainFrame(publicKeyMessage(own.GetModulus(), own.GetPublicExponent())));
        const std::string sessionKey = oaepDecrypt(own, readBytes(server, 128, bounded(30s)));
        key = sessionKey.substr(0, 16);
        iv = sessionKey.substr(17, 16);
        sendAll(client, oaepEncrypt(*clientKey, sessionKey));
        sendAll(server, readBytes(client, 128, bounded(30s)));
        passFrames(client, server);
    }

    // Requests go on as they come; each reply is read whole, opened and
    // passed on.
    void passFrames(int client, int server) {
        pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        for (;;) {
            if (::poll(ends, 2, static_cast<int>(bounded(30s).count())) <= 0) return;
            if (ends[0].revents != 0) {
                char buffer[65536];
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) return;
                sendAll(server, std::string(buffer, static_cast<std::size_t>(n)));
            }
            if (ends[1].revents != 0) {
                const std::string lengthBlock = readBytes(server, 16, bounded(30s));
                if (lengthBlock.size() != 16) return;
                const std::string body =
                    readBytes(server, std::stoul(cbcDecrypt(key, iv, lengthBlock)), bounded(30s));
                replies.push_back(cbcDecrypt(key, iv, body));
                sendAll(client, lengthBlock + body);
            }
        }
    }

    const CryptoPP::InvertibleRSAFunction own;
    std::string key;
    std::string iv;
    std::vector<std::string> replies;
    // Last: its thread uses the rest.
    OneConnectionRelay relay;
};

// The relay of the fixed wire, first against the fixed wire, where the client
// is served through it while it reads every reply; then its counterpart
// under TLS, which can show the client the server's real certificate only by
// passing the server's own flight on, and whose every change to it (the
// proof that it holds the key) fails the handshake before the client sends
// a byte of the session.
TEST(TlsAttacks, TheRelayThatReadsTheFixedWireCannotCompleteATlsHandshake) {
    TlsServer tls;
    ASSERT_TRUE(tls.server->ready());
    ServerProcess& server = *tls.server;
    {
        WorkDir clientDir;
        FixedWireRelay relay(server.port());
        const ClientEnd end = runClient(clientDir, toServer(relay.port()), std::string(kSecret) + "\nexit\n");
        EXPECT_EQ(end.status, std::optional<int>(0)) << end.output;
        EXPECT_TRUE(contains(end.output, "Received: You said: " + kSecret)) << end.output;
        const std::vector<std::string> read = relay.readReplies();
        ASSERT_FALSE(read.empty()) << "the relay read no reply";
        EXPECT_EQ(read.front(), kEchoPrefix + kSecret) << "the relay reads the fixed wire in clear";
        EXPECT_TRUE(readsLine(server, loglines::received(0, kSecret)));
    }
    WorkDir clientDir;
    {
        // The client meets the server through the relay at first contact and pins it.
        RecordingRelay honest(tls.tlsPort);
        EXPECT_EQ(runClient(clientDir, toServer(honest.port(), {"--tls"}), "hello\nexit\n").status,
                  std::optional<int>(0));
        EXPECT_TRUE(readsLine(server, loglines::received(1, "hello")));
    }
    const std::string pins = readFile(clientDir.file("bin/known_servers"));
    // The same address later: the relay changes the last byte of the
    // server's first flight.
    RecordingRelay relay(tls.tlsPort, [changed = false](std::string& piece) mutable {
        if (changed) return;
        piece.back() = static_cast<char>(piece.back() ^ 0x01);
        changed = true;
    });
    const std::vector<std::string> arguments = {"127.0.0.1", std::to_string(relay.port())};
    // The pin is for the first relay's port: move it to this one.
    writeFile(clientDir.file("bin/known_servers"), pins.substr(0, pins.find(' ') + 1) +
                                                       std::to_string(relay.port()) +
                                                       pins.substr(pins.find(' ', pins.find(' ') + 1)));
    const ClientEnd end = runClient(clientDir, arguments, std::string(kSecret) + "\nexit\n");
    EXPECT_EQ(end.status, std::optional<int>(255));
    EXPECT_EQ(end.output, "Created socket\nConnected\nTLS handshake failed\nExiting\nSocket closed\n");
    const std::string sent = relay.fromClient();
    EXPECT_FALSE(contains(sent, kSecret));
    // The next session is worker 2: the relayed one never started.
    WorkDir other;
    EXPECT_EQ(runClient(other, toServer(tls.tlsPort, {"--tls"}), "after\nexit\n").status,
              std::optional<int>(0));
    EXPECT_TRUE(readsLine(server, loglines::received(2, "after")));
}

// Every byte the client sent in a whole session, sent again to the server:
// TLS's fresh handshake keys refuse it, and no session starts.
TEST(TlsAttacks, ARecordedSessionReplayedToTheServerIsRefusedByTls) {
    TlsServer tls;
    ASSERT_TRUE(tls.server->ready());
    ServerProcess& server = *tls.server;
    RecordingRelay relay(tls.tlsPort);
    WorkDir clientDir;
    EXPECT_EQ(
        runClient(clientDir, toServer(relay.port(), {"--tls"}), std::string(kSecret) + "\nexit\n").status,
        std::optional<int>(0));
    EXPECT_TRUE(readsLine(server, loglines::received(0, kSecret)));
    const std::string recorded = relay.fromClient();
    ASSERT_FALSE(recorded.empty());

    const Descriptor replay = rawConnect(tls.tlsPort, bounded(30s));
    sendAll(replay.get(), recorded);
    const std::string answer = readToEnd(replay.get(), bounded(30s));
    EXPECT_FALSE(contains(answer, "OK")) << "the replay got a reply in clear";
    // The next session is worker 1: the replay started none.
    EXPECT_EQ(runClient(clientDir, toServer(tls.tlsPort, {"--tls"}), "after\nexit\n").status,
              std::optional<int>(0));
    std::vector<std::string> seen;
    EXPECT_TRUE(readsLine(server, loglines::received(1, "after"), &seen));
    for (const std::string& line : seen) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
}

// An attacker on a host and port pinned under TLS that answers in the fixed
// wire, with the server's real public key: a client pinned under TLS sends
// nothing; one with an RSA pin alone goes on into the fixed wire.
TEST(TlsAttacks, AnAttackerAskingForTheFixedWireIsRefusedByAClientPinnedUnderTls) {
    TlsServer tls;
    ASSERT_TRUE(tls.server->ready());
    const int port = tls.tlsPort;
    WorkDir pinnedUnderTls;
    EXPECT_EQ(runClient(pinnedUnderTls, toServer(port, {"--tls"}), "hello\nexit\n").status,
              std::optional<int>(0));
    const CryptoPP::RSAFunction serverKey = tls.server->publicKey();
    WorkDir pinnedUnderRsa;
    writeFile(pinnedUnderRsa.file("bin/known_servers"),
              "127.0.0.1 " + std::to_string(port) + " " + fingerprintOf(serverKey) + "\n");
    tls.server->interrupt(bounded(10s));

    const std::string keyFrame =
        plainFrame(publicKeyMessage(serverKey.GetModulus(), serverKey.GetPublicExponent()));
    // What the client sends first tells its protocol: the fixed wire's
    // public-key frame starts with its length's digits, TLS with a handshake
    // record (0x16) that holds no byte of the session.
    struct Row {
        const WorkDir* dir;
        bool speaksTls;
    } rows[] = {{&pinnedUnderRsa, false}, {&pinnedUnderTls, true}};
    for (const Row& row : rows) {
        TCPSocket attacker;
        listenOnLoopback(attacker, 1, port);
        testsupport::Process client(CLIENT_BINARY, row.dir->path(), toServer(port));
        client.write(std::string(kSecret) + "\n");
        client.closeStdin();
        ASSERT_TRUE(waitReadable(attacker.getSocket(), bounded(30s)));
        const Descriptor victim(::accept(attacker.getSocket(), nullptr, nullptr));
        limitWaits(victim.get(), bounded(30s));
        sendAll(victim.get(), keyFrame);
        if (row.speaksTls) {
            const std::string sent = readToEnd(victim.get(), bounded(30s));
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(sent[0], '\x16') << "the first bytes were no TLS handshake";
            EXPECT_FALSE(contains(sent, kSecret));
            EXPECT_EQ(client.wait(bounded(30s)), std::optional<int>(255));
            EXPECT_EQ(client.readToEnd(bounded(30s)),
                      "Created socket\nConnected\nRefused to fall back from TLS\nExiting\nSocket closed\n");
        } else {
            // It sends its own key and waits for a block the attacker need
            // not send: it is in the fixed wire.
            const std::string sent = readBytes(victim.get(), 1, bounded(30s));
            EXPECT_TRUE(!sent.empty() && std::isdigit(static_cast<unsigned char>(sent[0])));
        }
        closeIfOpen(attacker);
    }
}

// ---- Another implementation on the other end ----

TEST(TlsInterop, OpensslClientCompletesAHandshakeAndSeesTheServersIdentity) {
    TlsServer tls;
    ASSERT_TRUE(tls.server->ready());
    WorkDir dir;
    ASSERT_TRUE(makeOpensslIdentity(dir));
    testsupport::Process openssl(
        "/usr/bin/openssl", dir.path(),
        {"s_client", "-tls1_3", "-connect", "127.0.0.1:" + std::to_string(tls.tlsPort), "-cert", "cert.pem",
         "-key", "key.pem"});
    ASSERT_TRUE(openssl.expect("-----BEGIN CERTIFICATE-----\n", bounded(30s)));
    std::string certificate = "-----BEGIN CERTIFICATE-----\n";
    for (std::optional<std::string> line; (line = openssl.readLine(bounded(30s)));) {
        certificate += *line + "\n";
        if (*line == "-----END CERTIFICATE-----") break;
    }
    openssl.write(plainFrame("hello"));
    EXPECT_TRUE(openssl.expect(plainFrame(std::string(kEchoPrefix) + "hello"), bounded(30s)));
    openssl.closeStdin();
    openssl.readToEnd(bounded(30s));
    openssl.wait(bounded(30s));
    EXPECT_EQ(fingerprintOfCertificate(certificate),
              tlsFingerprintPrintedBy(SERVER_BINARY, tls.server->dir()));
    EXPECT_TRUE(readsLine(*tls.server, loglines::received(0, "hello")));
}

TEST(TlsInterop, ClientCompletesAHandshakeWithOpensslServerAndPinsItsKey) {
    WorkDir dir;
    ASSERT_TRUE(makeOpensslIdentity(dir));
    const int port = freePort();
    testsupport::Process openssl("/usr/bin/openssl", dir.path(),
                                 {"s_server", "-tls1_3", "-accept", "127.0.0.1:" + std::to_string(port),
                                  "-cert", "cert.pem", "-key", "key.pem", "-Verify", "1", "-naccept", "1"});
    const auto deadline = std::chrono::steady_clock::now() + bounded(30s);
    while (!listensOn(openssl.pid(), port) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(listensOn(openssl.pid(), port));
    WorkDir clientDir;
    testsupport::Process client(CLIENT_BINARY, clientDir.path(), toServer(port, {"--tls"}));
    client.write("hello\n");
    // s_server shows what it reads: the request's plain frame, after the
    // client's certificate was verified.
    EXPECT_TRUE(openssl.expect(plainFrame("hello"), bounded(30s)));
    testsupport::Process publicKey(
        "/usr/bin/openssl", dir.path(),
        {"pkey", "-in", "key.pem", "-pubout", "-outform", "DER", "-out", "public.der"});
    publicKey.readToEnd(bounded(30s));
    ASSERT_EQ(publicKey.wait(bounded(30s)), std::optional<int>(0));
    EXPECT_EQ(readFile(clientDir.file("bin/known_servers")),
              tlsPin(port, securesocket::fingerprintOfSpkiDer(readFile(dir.file("public.der")))));
}

}  // namespace
