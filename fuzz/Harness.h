// Shared pieces of the fuzz targets: the input reader, the failure report,
// the fixed keys and a loopback connection that carries each input to the
// real parser.
//
// Every target defines LLVMFuzzerTestOneInput. Built with libFuzzer it is a
// fuzzer; built with ReplayMain.cpp it replays a corpus in the normal suite.
#pragma once

#include <cryptopp/rsa.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "TCPSocket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fuzzing {

// The fuzz input, taken from the front.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : bytes(reinterpret_cast<const char*>(data), size) {}

    // The next byte, or 0 once the input is used up.
    std::uint8_t takeByte();
    // The next n bytes, or fewer when the input ends first.
    std::string take(std::size_t n);
    std::string rest();

private:
    std::string bytes;
    std::size_t position = 0;
};

// A property of the code under test broke: prints one line and aborts, which
// libFuzzer reports as a crash and the replay turns into a failed test.
[[noreturn]] void fail(const std::string& what);
inline void require(bool condition, const std::string& what) {
    if (!condition) fail(what);
}

// Runs body. A SocketException is a normal outcome: true is returned and its
// text stored in message. Anything else leaving the library is reported as a
// failure, since callers handle SocketException alone.
bool throwsSocketException(const std::function<void()>& body, std::string* message = nullptr);

// The fixed RSA key pair that every endpoint of the harness uses, so that
// an input found by one run means the same on the next.
const CryptoPP::RSAFunction& fixedPublicKey();
const CryptoPP::InvertibleRSAFunction& fixedPrivateKey();

// The harness peer's session key and IV: what the reader decrypts with after
// the key exchange.
extern const unsigned char kPeerKey[TCPSocket::kSessionKeySize];
extern const unsigned char kPeerIV[TCPSocket::kSessionKeySize];

// A loopback listener on 127.0.0.1 and two long-lived endpoints that ran one
// real key exchange with the fixed keys when the process started: the peer
// (the harness side) and the reader (the side under test). Each connection
// accepted into the reader keeps those keys, so
//   reader's receiveKey, receiveIV == peer's sendKey, sendIV == kPeerKey, kPeerIV
// and the peer's aesEncrypt, send and rsaEncrypt make what the reader expects.
class Channel {
public:
    static Channel& get();

    TCPSocket& peer() { return peerSocket; }

    // One fresh connection per call. write runs on a thread of its own with
    // the peer, whose side is then shut down for writing, so no read of the
    // reader waits for more than the input: it ends at end of stream at the
    // latest. read runs on this thread with the reader. Both ends are closed
    // before this returns; an exception from read is passed on afterwards.
    void run(const std::function<void(TCPSocket& peer)>& write,
             const std::function<void(TCPSocket& reader)>& read);

    // Writes bytes raw as the whole stream.
    void run(const std::string& bytes, const std::function<void(TCPSocket& reader)>& read);

private:
    Channel();
    void connect();
    void closeBoth();
    void exchangeKeys();

    TCPSocket listener;
    TCPSocket peerSocket;
    TCPSocket readerSocket;
    int port = 0;
};

// A private scratch directory, removed when the process ends.
const std::string& scratchDirectory();
void writeFile(const std::string& path, const std::string& bytes);

}  // namespace fuzzing
