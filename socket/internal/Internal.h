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

// A key's DER as its file holds it: SubjectPublicKeyInfo for a public key,
// PKCS #8 for a private one.
std::string keyDer(const CryptoPP::CryptoMaterial& key);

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

// The fingerprint of the public key whose SubjectPublicKeyInfo is der, the
// bytes of its public key file, whatever the kind of key: "SHA256:" and the
// unpadded base64 of the SHA-256 of der, as
//   openssl dgst -sha256 -binary <public key file> | base64 | tr -d =
// gives it. fingerprintOf(RSAFunction) and the TLS identities are this.
std::string fingerprintOfSpkiDer(const std::string& der);
// Whether text is a fingerprint as fingerprintOf writes it: "SHA256:" and the
// unpadded base64 of 32 bytes.
bool isFingerprintText(const std::string& text);
// The 32 bytes of a well-formed fingerprint in lower-case hex, for names of
// files that belong to one key pair; empty for any other text.
std::string fingerprintHex(const std::string& fingerprint);

}  // namespace securesocket
