// SPDX-License-Identifier: MIT
// The TLS machines of both roles against an independent implementation, the
// openssl command line, over loopback: a handshake with mutual
// authentication by Ed25519 certificates that openssl made, each end seeing
// the other's fingerprint as openssl gives it, and a message each way.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Loopback.h"
#include "PeerCrypto.h"
#include "Process.h"
#include "TlsHandshake.h"
#include "TlsPeers.h"

using namespace securesocket;
using namespace std::chrono_literals;
using testsupport::Millis;

namespace {

using Clock = std::chrono::steady_clock;

Millis leftUntil(Clock::time_point deadline) {
    return std::max(Millis(0), std::chrono::duration_cast<Millis>(deadline - Clock::now()));
}

// One read of what the peer sent, at most waiting until deadline; empty
// when nothing came or the peer closed.
std::string readSome(int fd, Clock::time_point deadline, std::size_t most = 16384) {
    if (!testsupport::waitReadable(fd, leftUntil(deadline))) return "";
    char buffer[16384];
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, most), 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
}

// Drives the machine over fd until it no longer needs bytes, the peer stops
// sending, or the time is up.
void handshakeOver(int fd, TlsHandshake& machine, Millis limit = 15s) {
    const Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
        const std::string out(machine.pending());
        if (!out.empty()) testsupport::writeBytes(fd, out);
        machine.sent(out.size());
        if (machine.need() != TlsHandshake::Need::bytes) return;
        const std::string in = readSome(fd, deadline, machine.wanted());
        if (in.empty()) return;
        machine.feed(in.data(), in.size());
    }
}

void flush(int fd, TlsChannel& channel) {
    const std::string out(channel.pending());
    if (!out.empty()) testsupport::writeBytes(fd, out);
    channel.sent(out.size());
}

// The next message on the channel over fd, or nothing by the time limit.
std::optional<std::string> receiveOver(int fd, TlsChannel& channel, Millis limit = 15s) {
    const Clock::time_point deadline = Clock::now() + limit;
    PlainFrameDecoder decoder(PlainFrameDecoder::Mode::keep);
    for (;;) {
        const TlsChannel::Step step = channel.receive(decoder);
        flush(fd, channel);
        if (step == TlsChannel::Step::message) return decoder.takeMessage();
        if (step != TlsChannel::Step::needMore) return std::nullopt;
        const std::string in = readSome(fd, deadline);
        if (in.empty()) return std::nullopt;
        channel.feed(in.data(), in.size());
    }
}

// An Ed25519 key and a self-signed certificate for it, made by openssl.
struct OpensslIdentity {
    explicit OpensslIdentity(const std::string& dir) : key(dir + "/key.pem"), certificate(dir + "/cert.pem") {
        tlstest::makeCertificate(tlstest::KeyKind::ed25519, dir);
    }
    std::string key, certificate;
};

// The PEM certificate that follows the line after in openssl's output.
std::string certificateAfter(testsupport::Process& tool, const std::string& after) {
    std::vector<std::string> lines;
    EXPECT_TRUE(tool.readLinesUntil("-----END CERTIFICATE-----", lines)) << tool.stderrText();
    std::string pem;
    bool inside = false;
    for (const std::string& line : lines) {
        if (line == after) inside = true;
        if (inside && (!pem.empty() || line == "-----BEGIN CERTIFICATE-----")) pem += line + "\n";
    }
    return pem;
}

std::string frame(const std::string& payload) { return std::to_string(payload.size()) + '\0' + payload; }

bool waitUntilListening(pid_t pid, int port, Millis limit = 15s) {
    const Clock::time_point deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (testsupport::listensOn(pid, port)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

}  // namespace

// The server role's end of a connection that openssl s_client made with
// an Ed25519 certificate of its own, speaking the protocol version given.
struct SClientLink {
    explicit SClientLink(const std::string& version)
        : peer(dir.path()),
          client(OPENSSL_PROGRAM, dir.path(),
                 {"s_client", "-connect", "127.0.0.1:" + std::to_string(listener.port()), version, "-cert",
                  peer.certificate, "-key", peer.key}),
          connection(listener.accept(15s)) {}

    testsupport::WorkDir dir;
    const OpensslIdentity peer;
    const TlsIdentity own = TlsIdentity::generate();
    const TlsContext context{TlsRole::server, own};
    testsupport::RawListener listener;
    testsupport::Process client;
    testsupport::Descriptor connection;
};

TEST(TlsInteropTest, TheServerRoleCompletesAHandshakeWithOpensslSClient) {
    SClientLink link("-tls1_3");
    ASSERT_TRUE(link.connection) << link.client.stderrText();
    TlsHandshake machine(link.context, {});
    handshakeOver(link.connection.get(), machine);
    ASSERT_EQ(machine.need(), TlsHandshake::Need::done) << machine.failure() << link.client.stderrText();
    EXPECT_EQ(machine.peerFingerprint(), tlstest::opensslFingerprintOfPem(link.peer.key, false));
    TlsSplit split = machine.split();

    const std::string shown = link.dir.file("shown.pem");
    testsupport::writeFile(shown, certificateAfter(link.client, "Server certificate"));
    EXPECT_EQ(tlstest::opensslFingerprintOfPem(shown, true), link.own.fingerprint());
    EXPECT_TRUE(link.client.expect("New, TLSv1.3, Cipher is TLS_AES_128_GCM_SHA256")) << link.client.unread();

    link.client.write(frame("exit"));
    EXPECT_EQ(receiveOver(link.connection.get(), split.channel), std::optional<std::string>("exit"));
    split.channel.sendMessage("OK");
    flush(link.connection.get(), split.channel);
    EXPECT_TRUE(link.client.expect(frame("OK"))) << link.client.unread();
}

TEST(TlsInteropTest, TheServerRoleRefusesOpensslSClientOfTls12) {
    SClientLink link("-tls1_2");
    ASSERT_TRUE(link.connection) << link.client.stderrText();
    bool checked = false;
    TlsHandshake machine(link.context, [&checked](const std::string&) {
        checked = true;
        return std::string();
    });
    handshakeOver(link.connection.get(), machine);
    EXPECT_EQ(machine.need(), TlsHandshake::Need::refused);
    EXPECT_EQ(machine.failure(), "TLS: Handshake failed: unsupported protocol");
    EXPECT_FALSE(checked);
    // The refusal's alert reaches openssl, which ends with a failure.
    EXPECT_EQ(link.client.wait(15s), std::optional<int>(1)) << link.client.stderrText();
}

TEST(TlsInteropTest, TheClientRoleCompletesAHandshakeWithOpensslSServer) {
    testsupport::WorkDir dir;
    const OpensslIdentity peer(dir.path());
    const TlsIdentity own = TlsIdentity::generate();
    const TlsContext context(TlsRole::client, own);
    const int port = testsupport::freePort();
    testsupport::Process server(OPENSSL_PROGRAM, dir.path(),
                                {"s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-tls1_3",
                                 "-Verify", "1", "-cert", peer.certificate, "-key", peer.key});
    ASSERT_TRUE(waitUntilListening(server.pid(), port)) << server.stderrText();
    testsupport::Descriptor connection = testsupport::rawConnect(port, 15s);
    ASSERT_TRUE(connection);

    std::vector<std::string> checked;
    TlsHandshake machine(context, [&checked](const std::string& fingerprint) {
        checked.push_back(fingerprint);
        return std::string();
    });
    handshakeOver(connection.get(), machine);
    ASSERT_EQ(machine.need(), TlsHandshake::Need::done) << machine.failure() << server.stderrText();
    const std::string serverFingerprint = tlstest::opensslFingerprintOfPem(peer.key, false);
    EXPECT_EQ(machine.peerFingerprint(), serverFingerprint);
    EXPECT_EQ(checked, std::vector<std::string>{serverFingerprint});
    TlsSplit split = machine.split();
    split.channel.sendMessage("exit");
    flush(connection.get(), split.channel);

    const std::string shown = dir.file("shown.pem");
    testsupport::writeFile(shown, certificateAfter(server, "Client certificate"));
    EXPECT_EQ(tlstest::opensslFingerprintOfPem(shown, true), own.fingerprint());
    EXPECT_TRUE(server.expect(frame("exit"))) << server.unread();
    server.write(frame("OK"));
    EXPECT_EQ(receiveOver(connection.get(), split.channel), std::optional<std::string>("OK"));
}
