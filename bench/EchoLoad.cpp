// SPDX-License-Identifier: MIT
// Load generator for large echoes: several clients at once, each connecting
// to 127.0.0.1, running the key exchange, sending one message of the given
// size, reading the reply and sending "exit". The message is encrypted and
// written chunk by chunk and the reply counted as it arrives, so that the
// clients hold next to nothing and the server's memory is all that is
// measured. Prints one line of JSON per client and a last one for the run.
//
//   echo_load PORT CLIENTS MEGABYTES
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "AesCbc.h"
#include "CloseQuietly.h"
#include "Endpoints.h"
#include "KeyExchangeRoles.h"
#include "WireFormat.h"
#include "WritePipeline.h"

namespace {

using Clock = std::chrono::steady_clock;
using securesocket::AesCbc;
namespace wire = securesocket::wire;

constexpr std::size_t kChunk = 1 << 20;

// The frame of n bytes of 'e', written as it is encrypted.
void sendGenerated(TCPSocket& connection, std::size_t n) {
    AesCbc cipher(AesCbc::Direction::encrypt, connection.getSessionKey(), connection.getSessionIV());
    const std::string lengthText = wire::lengthText(wire::paddedLength(n));
    unsigned char lengthBlock[wire::kLengthBlockSize];
    securesocket::encryptPadded(cipher, reinterpret_cast<const unsigned char*>(lengthText.data()),
                                lengthText.size(), lengthBlock);
    connection.writeExact(lengthBlock, sizeof lengthBlock);
    cipher.restart(connection.getSessionIV());

    std::vector<unsigned char> plain(kChunk, 'e');
    std::vector<unsigned char> out(kChunk + wire::kBlockSize);
    std::size_t left = n;
    while (left >= kChunk) {
        cipher.process(out.data(), plain.data(), kChunk);
        connection.writeExact(out.data(), static_cast<int>(kChunk));
        left -= kChunk;
    }
    securesocket::encryptPadded(cipher, plain.data(), left, out.data());
    connection.writeExact(out.data(), static_cast<int>(wire::paddedLength(left)));
}

struct Outcome {
    bool ok = false;
    double seconds = 0;
    std::string failure;
};

Outcome echoOnce(int port, std::size_t n) {
    Outcome outcome;
    TCPSocket connection;
    const Clock::time_point start = Clock::now();
    try {
        connection.create();
        connection.connect("127.0.0.1", port);
        bench::clientIdentity().giveTo(connection);
        if (!exchangeKeysAsClient(connection)) throw SocketException("key exchange failed");
        sendGenerated(connection, n);
        const std::size_t replied = connection.receiveAndCount();
        if (replied != n + 10) throw SocketException("reply of " + std::to_string(replied) + " bytes");
        connection.send("exit");
        std::string ok;
        connection.receive(ok);
        outcome.ok = ok == "OK";
    } catch (const SocketException& error) {
        outcome.failure = error.getMessage();
    } catch (const std::exception& error) {
        outcome.failure = error.what();
    }
    outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    closeQuietly(connection);
    return outcome;
}

int usage() {
    std::fputs("usage: echo_load PORT CLIENTS MEGABYTES\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return usage();
    const int port = std::atoi(argv[1]);
    const int clients = std::atoi(argv[2]);
    const long long megabytes = std::atoll(argv[3]);
    if (port <= 0 || port > 65535 || clients <= 0 || clients > 64 || megabytes < 0 ||
        megabytes * 1000000 > TCPSocket::kMaxMessageLength)
        return usage();

    std::signal(SIGPIPE, SIG_IGN);
    bench::clientIdentity();
    const std::size_t n = static_cast<std::size_t>(megabytes) * 1000000;
    std::vector<Outcome> outcomes(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    const Clock::time_point start = Clock::now();
    for (std::size_t i = 0; i < outcomes.size(); ++i)
        threads.emplace_back([&, i] { outcomes[i] = echoOnce(port, n); });
    for (std::thread& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    int failures = 0;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const Outcome& o = outcomes[i];
        failures += o.ok ? 0 : 1;
        std::printf("{\"client\": %zu, \"ok\": %s, \"seconds\": %.3f, \"failure\": \"%s\"}\n", i,
                    o.ok ? "true" : "false", o.seconds, printableText(o.failure).c_str());
    }
    std::printf("{\"clients\": %d, \"megabytes\": %lld, \"seconds\": %.3f, \"failures\": %d}\n", clients,
                megabytes, seconds, failures);
    return failures == 0 ? 0 : 1;
}
