// SPDX-License-Identifier: MIT
// The fingerprint by which a public key is known to people and to the files
// that pin or allow keys. It is the same figure as
//   openssl pkey -pubin -inform DER -in <public key file> -outform DER |
//   openssl dgst -sha256 -binary | base64 | tr -d =
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/queue.h>
#include <cryptopp/sha.h>

#include "TCPSocket.h"

std::string fingerprintOf(const CryptoPP::RSAFunction& key) {
    CryptoPP::ByteQueue der;
    key.Save(der);  // SubjectPublicKeyInfo, the bytes of the public key file
    CryptoPP::SHA256 hash;
    std::string digest;
    CryptoPP::HashFilter filter(hash, new CryptoPP::StringSink(digest));
    der.TransferTo(filter);
    filter.MessageEnd();
    std::string base64;
    CryptoPP::StringSource(
        digest, true,
        new CryptoPP::Base64Encoder(new CryptoPP::StringSink(base64), /*insertLineBreaks=*/false));
    base64.erase(base64.find_last_not_of('=') + 1);
    return "SHA256:" + base64;
}

std::string fingerprintOfKeyFiles(const std::string& publicKeyPath, const std::string& privateKeyPath) {
    TCPSocket keys;
    keys.initKeys(publicKeyPath, privateKeyPath);
    return fingerprintOf(*keys.getPublicKey());
}
