// SPDX-License-Identifier: MIT
// Microbenchmarks of the secure socket library: the AES work of one frame,
// one frame over loopback, a small echo against the same echo in plain
// frames, and the RSA work of the key exchange.
//
// scripts/bench runs some of these as the reference figures of its report:
// the faster of InPlaceCbcEncryptCryptopp and InPlaceCbcEncryptOpenssl is the
// single-core encryption limit of a test, RsaDecrypt the private-key rate that
// bounds the server's key exchanges (the faster of OaepDecryptCryptopp and
// OaepDecryptLibcrypto, which the library uses).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <cryptopp/osrng.h>
#include <openssl/evp.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "AesCbc.h"
#include "BytePatterns.h"
#include "CloseQuietly.h"
#include "CommandWords.h"
#include "Endpoints.h"
#include "Internal.h"
#include "OaepDecryption.h"
#include "Peer.h"
#include "ServerHandshake.h"
#include "SocketCiphers.h"

namespace {

constexpr int64_t kSmallest = 16;
constexpr int64_t kLargest = 64 << 20;

void countBytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// A loopback connection with keys, whose server end runs `serve` on a thread
// of its own until the client end closes.
template <typename Serve>
class ServedConnection {
public:
    ServedConnection(bool withKeys, Serve serve) {
        loopback.connectPair(withKeys);
        peer = std::thread([this, serve] {
            try {
                for (;;) serve(loopback.serverEnd());
            } catch (const SocketException&) {
                // The client end closed: the benchmark is over.
            }
        });
    }
    ~ServedConnection() {
        closeQuietly(loopback.clientEnd());
        peer.join();
    }
    TCPSocket& client() { return loopback.clientEnd(); }

private:
    bench::Loopback loopback;
    std::thread peer;
};

void BM_AesEncrypt(benchmark::State& state) {
    TCPSocket endpoint;
    bench::giveServerKeys(endpoint);
    const std::string plaintext = testsupport::alphabetPattern(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(testsupport::aesEncrypt(endpoint, plaintext));
    countBytes(state);
}
BENCHMARK(BM_AesEncrypt)->RangeMultiplier(16)->Range(kSmallest, kLargest);

void BM_AesDecrypt(benchmark::State& state) {
    bench::Loopback loopback;
    loopback.connectPair(true);
    const std::string ciphertext = testsupport::aesEncrypt(
        loopback.clientEnd(), testsupport::alphabetPattern(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(testsupport::aesDecrypt(loopback.serverEnd(), ciphertext));
    countBytes(state);
}
BENCHMARK(BM_AesDecrypt)->RangeMultiplier(16)->Range(kSmallest, kLargest);

// The physical limit of a throughput test: CBC encryption of one message is
// serial, so one core encrypting in place, with the key schedule set up per
// message as send does, is as fast as a payload can go out. Both libraries
// at hand are measured, each through its own interface; the faster one is
// the limit.
void BM_InPlaceCbcEncryptCryptopp(benchmark::State& state) {
    TCPSocket endpoint;
    bench::giveServerKeys(endpoint);
    std::string buffer = testsupport::alphabetPattern(static_cast<std::size_t>(state.range(0)));
    auto* bytes = reinterpret_cast<CryptoPP::byte*>(buffer.data());
    for (auto _ : state) {
        CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher(
            endpoint.getSessionKey(), TCPSocket::kSessionKeySize, endpoint.getSessionIV());
        cipher.ProcessData(bytes, bytes, buffer.size());
        benchmark::ClobberMemory();
    }
    countBytes(state);
}
BENCHMARK(BM_InPlaceCbcEncryptCryptopp)->Arg(1 << 20)->Arg(kLargest);

void BM_InPlaceCbcEncryptOpenssl(benchmark::State& state) {
    TCPSocket endpoint;
    bench::giveServerKeys(endpoint);
    std::string buffer = testsupport::alphabetPattern(static_cast<std::size_t>(state.range(0)));
    auto* bytes = reinterpret_cast<unsigned char*>(buffer.data());
    for (auto _ : state) {
        EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
        int written = 0;
        if (cipher == nullptr ||
            EVP_EncryptInit_ex(cipher, EVP_aes_128_cbc(), nullptr, endpoint.getSessionKey(),
                               endpoint.getSessionIV()) != 1 ||
            EVP_CIPHER_CTX_set_padding(cipher, 0) != 1 ||
            EVP_EncryptUpdate(cipher, bytes, &written, bytes, static_cast<int>(buffer.size())) != 1) {
            EVP_CIPHER_CTX_free(cipher);
            state.SkipWithError("libcrypto's AES-128-CBC failed");
            break;
        }
        EVP_CIPHER_CTX_free(cipher);
        benchmark::ClobberMemory();
    }
    countBytes(state);
}
BENCHMARK(BM_InPlaceCbcEncryptOpenssl)->Arg(1 << 20)->Arg(kLargest);

// What receive does with each chunk of a body: the library's bulk cipher
// decrypting in place. Unlike encryption it runs in parallel across blocks.
void BM_InPlaceCbcDecrypt(benchmark::State& state) {
    TCPSocket endpoint;
    bench::giveServerKeys(endpoint);
    std::string buffer = testsupport::alphabetPattern(static_cast<std::size_t>(state.range(0)));
    auto* bytes = reinterpret_cast<unsigned char*>(buffer.data());
    for (auto _ : state) {
        securesocket::AesCbc cipher(securesocket::AesCbc::Direction::decrypt, endpoint.getSessionKey(),
                                    endpoint.getSessionIV());
        cipher.process(bytes, bytes, buffer.size());
        benchmark::ClobberMemory();
    }
    countBytes(state);
}
BENCHMARK(BM_InPlaceCbcDecrypt)->Arg(1 << 20)->Arg(kLargest);

// One message out and its "ACK" back, as a throughput test does it; the
// receiver handles the message with receiveOne.
template <typename Receive>
void sendAndTakeAck(benchmark::State& state, Receive receiveOne) {
    ServedConnection connection(true, [receiveOne](TCPSocket& server) {
        receiveOne(server);
        server.send(kAckReply);
    });
    const std::string payload = testsupport::alphabetPattern(static_cast<std::size_t>(state.range(0)));
    std::string reply;
    for (auto _ : state) {
        connection.client().send(payload);
        connection.client().receive(reply);
    }
    countBytes(state);
}

// The receiver keeps the message.
void BM_SendReceive(benchmark::State& state) {
    sendAndTakeAck(state, [](TCPSocket& server) {
        std::string message;
        server.receive(message);
    });
}
BENCHMARK(BM_SendReceive)->RangeMultiplier(16)->Range(kSmallest, kLargest)->UseRealTime();

// The receiver counts the payload instead of keeping it, as the server does
// with a test payload.
void BM_SendReceiveAndCount(benchmark::State& state) {
    sendAndTakeAck(state, [](TCPSocket& server) { benchmark::DoNotOptimize(server.receiveAndCount()); });
}
BENCHMARK(BM_SendReceiveAndCount)->RangeMultiplier(16)->Range(kSmallest, kLargest)->UseRealTime();

void BM_EchoEncrypted(benchmark::State& state) {
    ServedConnection connection(true, [](TCPSocket& server) {
        std::string message;
        server.receive(message);
        server.send(message);
    });
    const std::string payload = testsupport::alphabetPattern(static_cast<std::size_t>(state.range(0)));
    std::string reply;
    for (auto _ : state) {
        connection.client().send(payload);
        connection.client().receive(reply);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EchoEncrypted)->Arg(64)->UseRealTime();

// The baseline for the echo: a 4-byte length, then the payload, written in
// one call and read in two, as an encrypted frame is, but with no crypto.
void sendPlainFrame(TCPSocket& socket, const std::string& message) {
    std::string frame(4, '\0');
    const uint32_t length = htonl(static_cast<uint32_t>(message.size()));
    std::memcpy(frame.data(), &length, 4);
    frame += message;
    socket.writeExact(frame.data(), static_cast<int>(frame.size()));
}

void receivePlainFrame(TCPSocket& socket, std::string& message) {
    uint32_t length = 0;
    socket.readExact(&length, 4);
    std::string body(ntohl(length), '\0');
    if (!body.empty()) socket.readExact(body.data(), static_cast<int>(body.size()));
    message.swap(body);
}

void BM_EchoPlain(benchmark::State& state) {
    ServedConnection connection(false, [](TCPSocket& server) {
        std::string message;
        receivePlainFrame(server, message);
        sendPlainFrame(server, message);
    });
    const std::string payload = testsupport::alphabetPattern(static_cast<std::size_t>(state.range(0)));
    std::string reply;
    for (auto _ : state) {
        sendPlainFrame(connection.client(), payload);
        receivePlainFrame(connection.client(), reply);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EchoPlain)->Arg(64)->UseRealTime();

// One message through a loopback connection on one thread: the frame is in
// the receiver's buffer before receive asks for it, so no thread sleeps or
// wakes. What remains is the path itself, system calls included; the echo
// round trip is two of these plus two wake-ups.
void BM_FrameWithoutWakeUp(benchmark::State& state) {
    const bool encrypted = state.range(1) != 0;
    bench::Loopback loopback;
    loopback.connectPair(encrypted);
    const std::string payload = testsupport::alphabetPattern(static_cast<std::size_t>(state.range(0)));
    std::string received;
    for (auto _ : state) {
        if (encrypted) {
            loopback.clientEnd().send(payload);
            loopback.serverEnd().receive(received);
        } else {
            sendPlainFrame(loopback.clientEnd(), payload);
            receivePlainFrame(loopback.serverEnd(), received);
        }
    }
    state.SetLabel(encrypted ? "encrypted" : "plain");
}
BENCHMARK(BM_FrameWithoutWakeUp)->ArgNames({"bytes", "encrypted"})->Args({64, 1})->Args({64, 0});

// The private-key operation of the key exchange, which each end runs once.
void BM_RsaDecrypt(benchmark::State& state) {
    bench::Loopback loopback;
    loopback.connectPair(true);
    const std::string block = testsupport::rsaEncrypt(loopback.clientEnd(), std::string(33, 'k'));
    for (auto _ : state) benchmark::DoNotOptimize(testsupport::rsaDecrypt(loopback.serverEnd(), block));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RsaDecrypt);

// The same decryption in each of the two libraries alone, on one core: the
// faster one is the private-key operation the library uses.
// The server's private key and a session-key block made for it.
std::pair<CryptoPP::InvertibleRSAFunction, CryptoPP::Integer> keyAndBlock() {
    bench::Loopback loopback;
    loopback.connectPair(true);
    const std::string block = testsupport::rsaEncrypt(loopback.clientEnd(), std::string(33, 'k'));
    return {*loopback.serverEnd().getPrivateKey(),
            CryptoPP::Integer(reinterpret_cast<const CryptoPP::byte*>(block.data()), block.size())};
}

void BM_OaepDecryptCryptopp(benchmark::State& state) {
    const auto [key, block] = keyAndBlock();
    CryptoPP::AutoSeededRandomPool rng;
    for (auto _ : state) benchmark::DoNotOptimize(securesocket::oaepDecryptWithCryptopp(key, rng, block));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OaepDecryptCryptopp);

void BM_OaepDecryptLibcrypto(benchmark::State& state) {
    const auto [key, block] = keyAndBlock();
    const std::shared_ptr<const securesocket::OaepPrivateKey> converted =
        securesocket::OaepPrivateKey::of(key);
    if (!converted) {
        state.SkipWithError("libcrypto did not take the key");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(converted->decrypt(block));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OaepDecryptLibcrypto);

void BM_RsaEncrypt(benchmark::State& state) {
    bench::Loopback loopback;
    loopback.connectPair(true);
    const std::string plaintext(33, 'k');
    for (auto _ : state) benchmark::DoNotOptimize(testsupport::rsaEncrypt(loopback.clientEnd(), plaintext));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RsaEncrypt);

// The public key travels as decimal text: "<modulus>. <exponent>." Each end
// writes its own and reads its peer's once per exchange, on the exchange's
// critical path. These two measure that text form alone.
void BM_PublicKeyToText(benchmark::State& state) {
    TCPSocket endpoint;
    bench::giveServerKeys(endpoint);
    const CryptoPP::RSAFunction& key = *endpoint.getPublicKey();
    for (auto _ : state) {
        std::string text = securesocket::decimalText(key.GetModulus()) + " " +
                           securesocket::decimalText(key.GetPublicExponent());
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublicKeyToText);

void BM_PublicKeyFromText(benchmark::State& state) {
    TCPSocket endpoint;
    bench::giveServerKeys(endpoint);
    std::ostringstream written;
    written << endpoint.getPublicKey()->GetModulus() << " " << endpoint.getPublicKey()->GetPublicExponent();
    const std::string text = written.str();
    for (auto _ : state) {
        std::optional<CryptoPP::RSAFunction> key = parsePublicKeyMessage(text);
        benchmark::DoNotOptimize(key);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublicKeyFromText);

// The server's first crypto job of an exchange, on one core: the peer's key
// text read and validated, and the own session key wrapped under it.
void BM_PeerKeyWork(benchmark::State& state) {
    TCPSocket endpoint;
    bench::giveServerKeys(endpoint);
    const std::string text = securesocket::wire::publicKeyText(*endpoint.getPublicKey());
    CryptoPP::AutoSeededRandomPool rng;
    const securesocket::wire::SessionKey own{};
    for (auto _ : state) benchmark::DoNotOptimize(securesocket::peerKeyWork(text, own, rng));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PeerKeyWork);

// A whole key exchange between two endpoints of one process: connect,
// accept, the four messages, close.
void BM_KeyExchange(benchmark::State& state) {
    bench::Loopback loopback;
    for (auto _ : state) loopback.connectPair(true);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyExchange)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
