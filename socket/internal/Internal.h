// SPDX-License-Identifier: MIT
// Pieces shared by the library's layers; not part of its interface.
#pragma once

#include <cryptopp/integer.h>
#include <cryptopp/rsa.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace securesocket {

// The public-key message's numbers as Integer's stream output writes them,
// in 19-digit steps.
std::string decimalText(const CryptoPP::Integer& value);

// Sets what lastFailureReason() says, for a failure that is reported
// without a SocketException (a step that returns false); empty clears it.
void noteFailureReason(const std::string& reason);

// Whether two private keys hold the same numbers, every one of them.
bool samePrivateKey(const CryptoPP::InvertibleRSAFunction& a, const CryptoPP::InvertibleRSAFunction& b);

// The tree's one hex encoder: two lower-case digits a byte, the high one
// first, appended to out. Names of files, the replay record's entries, the
// escapes of printable text and the test kit's bytes are all written by it.
void appendHex(std::string& out, const void* bytes, std::size_t size);
inline std::string hexText(const void* bytes, std::size_t size) {
    std::string hex;
    hex.reserve(2 * size);
    appendHex(hex, bytes, size);
    return hex;
}
inline std::string hexText(std::string_view bytes) { return hexText(bytes.data(), bytes.size()); }

}  // namespace securesocket

namespace securesocket {

// Whether text is a fingerprint as fingerprintOf writes it: "SHA256:" and the
// unpadded base64 of 32 bytes.
bool isFingerprintText(const std::string& text);
// The 32 bytes of a well-formed fingerprint in lower-case hex, for names of
// files that belong to one key pair; empty for any other text.
std::string fingerprintHex(const std::string& fingerprint);

}  // namespace securesocket
