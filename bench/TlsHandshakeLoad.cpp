// SPDX-License-Identifier: MIT
// Load generator for TLS sessions: several client threads, each connecting
// to 127.0.0.1, running a TLS 1.3 handshake with mutual authentication over
// the client's own building blocks (TlsIdentity, TlsContext, TlsHandshake,
// the session channel), sending "exit" and waiting for "OK", over and over
// for a fixed time. Prints one line of JSON with the count and the rate of
// completed sessions, as key_exchange_load does for the fixed wire.
//
//   tls_handshake_load PORT CLIENTS SECONDS [WARMUP_SECONDS [KEY_DER CERTIFICATE_PEM]]
//
// With KEY_DER (an Ed25519 private key, PKCS #8 DER) and CERTIFICATE_PEM (a
// certificate for it) the loop shows that certificate instead of the one made
// in memory, so that a peer that checks chains (HAProxy) can be given it as
// its trust anchor. The server's identity is accepted whatever it is: the
// pin check is a lookup the loop leaves out.
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "CloseQuietly.h"
#include "CommandWords.h"
#include "Failure.h"
#include "SessionChannel.h"
#include "SessionLoad.h"
#include "TCPSocket.h"
#include "TlsContext.h"
#include "TlsHandshake.h"
#include "TlsIdentity.h"

namespace {

// One whole session: connect, handshake, "exit", "OK", close_notify.
bool runSession(const securesocket::TlsContext& context, int port) {
    TCPSocket connection;
    try {
        connection.create();
        bench::boundWaits(connection.getSocket());
        connection.connect("127.0.0.1", port);
        securesocket::TlsHandshake handshake = securesocket::atBoundary([&] {
            return securesocket::TlsHandshake(context, [](const std::string&) { return std::string(); });
        });
        if (!runTlsHandshake(connection, handshake)) {
            closeQuietly(connection);
            return false;
        }
        const std::unique_ptr<SessionChannel> channel =
            tlsSessionChannel(connection, handshake.split().channel);
        channel->send(kExitCommand);
        std::string reply;
        channel->receive(reply);
        channel->close();
        closeQuietly(connection);
        return reply == kOkReply;
    } catch (const std::exception&) {
    } catch (const SocketException&) {
    }
    closeQuietly(connection);
    return false;
}

std::string readWholeFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The certificate in path, shown in place of the one made in memory.
void showCertificateFrom(const securesocket::TlsContext& context, const char* path) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "r"), &std::fclose);
    if (!file) throw std::runtime_error(std::string("cannot read ") + path);
    securesocket::Certificate certificate(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
    if (!certificate || SSL_CTX_use_certificate(context.get(), certificate.get()) != 1 ||
        SSL_CTX_check_private_key(context.get()) != 1)
        throw std::runtime_error(std::string("no certificate for the key in ") + path);
}

int usage() {
    std::fputs("usage: tls_handshake_load PORT CLIENTS SECONDS [WARMUP_SECONDS [KEY_DER CERTIFICATE_PEM]]\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5 && argc != 7) return usage();
    const int port = std::atoi(argv[1]);
    const int clients = std::atoi(argv[2]);
    const double seconds = std::atof(argv[3]);
    const double warmup = argc >= 5 ? std::atof(argv[4]) : 0.5;
    if (port <= 0 || port > 65535 || clients <= 0 || clients > 64 || seconds <= 0 || warmup < 0)
        return usage();

    std::optional<securesocket::TlsIdentity> identity;
    std::optional<securesocket::TlsContext> context;
    try {
        identity.emplace(argc == 7 ? securesocket::TlsIdentity::fromPrivateKeyDer(readWholeFile(argv[5]))
                                   : securesocket::TlsIdentity::generate());
        securesocket::atBoundary([&] { context.emplace(securesocket::TlsRole::client, *identity); });
        if (argc == 7) showCertificateFrom(*context, argv[6]);
    } catch (const SocketException& error) {
        std::fprintf(stderr, "tls_handshake_load: %s\n", error.getMessage().c_str());
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tls_handshake_load: %s\n", error.what());
        return 2;
    }

    const securesocket::TlsContext& shared = *context;
    const bench::LoadResult result =
        bench::runSessionLoad(clients, seconds, warmup, [&shared, port] { return runSession(shared, port); });
    std::printf(
        "{\"clients\": %d, \"seconds\": %.3f, \"sessions\": %ld, \"rate\": %.1f, \"failures\": %ld}\n",
        clients, seconds, result.sessions, result.rate, result.failures);
    return result.failures == 0 ? 0 : 1;
}
