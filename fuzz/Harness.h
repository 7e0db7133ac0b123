// SPDX-License-Identifier: MIT
// Shared pieces of the fuzz targets: the input reader, the failure report and
// the fixed keys. Every target feeds its input from memory straight to the
// wire formats (WireFormat.h) and the library calls that need no connection.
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

// The session key and IV of the sending side: what the receiving side
// decrypts with.
extern const unsigned char kPeerKey[TCPSocket::kSessionKeySize];
extern const unsigned char kPeerIV[TCPSocket::kSessionKeySize];

// An endpoint without a connection that holds the fixed pair and sends under
// kPeerKey and kPeerIV: its parts' sending key makes what a receiver of
// those keys expects, and its key pair unwraps blocks made for the fixed
// public key.
TCPSocket& peer();

// RSAES-OAEP (SHA-1) under the fixed public key, as a peer wraps its
// session key for this side.
std::string wrapForFixedKey(const std::string& plaintext);

// A private scratch directory, removed when the process ends.
const std::string& scratchDirectory();
void writeFile(const std::string& path, const std::string& bytes);

}  // namespace fuzzing
