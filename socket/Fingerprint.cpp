// SPDX-License-Identifier: MIT
// The fingerprint by which a public key is known to people and to the files
// that pin or allow keys. It is the same figure as
//   openssl pkey -pubin -inform DER -in <public key file> -outform DER |
//   openssl dgst -sha256 -binary | base64 | tr -d =
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/queue.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <cctype>

#include "Internal.h"
#include "TCPSocket.h"

namespace {

const std::string kFingerprintPrefix = "SHA256:";
// The unpadded base64 of a SHA-256.
constexpr std::size_t kFingerprintDigits = 43;

bool isBase64Digit(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/'; }

}  // namespace

std::string securesocket::fingerprintOfSpkiDer(const std::string& der) {
    std::string digest;
    CryptoPP::SHA256 hash;
    CryptoPP::StringSource(der, true, new CryptoPP::HashFilter(hash, new CryptoPP::StringSink(digest)));
    std::string base64;
    CryptoPP::StringSource(
        digest, true,
        new CryptoPP::Base64Encoder(new CryptoPP::StringSink(base64), /*insertLineBreaks=*/false));
    base64.erase(base64.find_last_not_of('=') + 1);
    return kFingerprintPrefix + base64;
}

std::string fingerprintOf(const CryptoPP::RSAFunction& key) {
    return securesocket::fingerprintOfSpkiDer(securesocket::keyDer(key));
}

bool securesocket::isFingerprintText(const std::string& text) {
    return text.size() == kFingerprintPrefix.size() + kFingerprintDigits &&
           text.compare(0, kFingerprintPrefix.size(), kFingerprintPrefix) == 0 &&
           std::all_of(text.begin() + static_cast<long>(kFingerprintPrefix.size()), text.end(),
                       isBase64Digit);
}

std::string securesocket::fingerprintHex(const std::string& fingerprint) {
    if (!isFingerprintText(fingerprint)) return "";
    std::string digest;
    CryptoPP::StringSource(fingerprint.substr(kFingerprintPrefix.size()) + "=", true,
                           new CryptoPP::Base64Decoder(new CryptoPP::StringSink(digest)));
    return hexText(digest);
}

std::string fingerprintOfKeyFiles(const std::string& publicKeyPath, const std::string& privateKeyPath) {
    TCPSocket keys;
    keys.initKeys(publicKeyPath, privateKeyPath);
    return fingerprintOf(*keys.getPublicKey());
}
