// SPDX-License-Identifier: MIT
// One RSA key pair as the connections use it: immutable once made, with
// libcrypto's copy of the private key made with it and its public-key
// message rendered once, so that every connection of a listener shares one
// pair read-only instead of holding a copy of the private key. Not part of
// the library's interface.
#pragma once

#include <cryptopp/cryptlib.h>
#include <cryptopp/rsa.h>

#include <memory>
#include <mutex>
#include <string>

#include "WireFormat.h"

namespace securesocket {

class OaepPrivateKey;

class KeyPair {
public:
    KeyPair(const CryptoPP::RSAFunction& publicKey, const CryptoPP::InvertibleRSAFunction& privateKey);
    KeyPair(const KeyPair&) = delete;
    KeyPair& operator=(const KeyPair&) = delete;

    // The process's one pair with these numbers, made the first time they
    // are met: a connection given its listener's keys finds the listener's
    // pair and shares it. Equal numbers are the same pair, so sharing is
    // never told from copying.
    static std::shared_ptr<const KeyPair> of(const CryptoPP::RSAFunction& publicKey,
                                             const CryptoPP::InvertibleRSAFunction& privateKey);
    // The pair of a fresh object: both keys empty.
    static std::shared_ptr<const KeyPair> none();
    // A new pair of the protocol's size and exponent. Throws the Failure
    // "TCP: Could not generate key pair."
    static std::shared_ptr<const KeyPair> generate(CryptoPP::RandomNumberGenerator& rng);

    const CryptoPP::RSAFunction& publicKey() const { return publicPart; }
    const CryptoPP::InvertibleRSAFunction& privateKey() const { return privatePart; }
    bool holds(const CryptoPP::RSAFunction& publicKey,
               const CryptoPP::InvertibleRSAFunction& privateKey) const;

    // The own public-key message as it goes on the wire: a plain frame of the
    // key's text. The decimal text of the modulus is the dearest step of an
    // exchange's own work, so it is made once per pair.
    const std::string& publicKeyFrame() const;
    // The key and IV of a peer's 128-byte block: the one private-key
    // operation of an exchange, through libcrypto's copy where there is one.
    // Throws a Failure for a block that does not unwrap.
    wire::SessionKey unwrap(const std::string& block, CryptoPP::RandomNumberGenerator& rng) const;
    // The OAEP plaintext of a ciphertext under the private key, with the
    // same refusals.
    std::string decrypt(const std::string& ciphertext, CryptoPP::RandomNumberGenerator& rng) const;

private:
    CryptoPP::RSAFunction publicPart;
    CryptoPP::InvertibleRSAFunction privatePart;
    std::shared_ptr<const OaepPrivateKey> libcryptoCopy;
    mutable std::once_flag frameRendered;
    mutable std::string frame;
};

// RSAES-OAEP (SHA-1) of plaintext under key. Throws the Failure "TCP: Could
// not encrypt session key." when the library refuses.
std::string oaepEncrypt(const CryptoPP::RSAFunction& key, CryptoPP::RandomNumberGenerator& rng,
                        const std::string& plaintext);
// The OAEP plaintext of a ciphertext under key, through libcrypto's copy of
// it (found or made afresh) or through Crypto++ for a key libcrypto cannot
// take. Throws the Failure "TCP: Could not decrypt session key."
std::string oaepDecrypt(const CryptoPP::InvertibleRSAFunction& key, CryptoPP::RandomNumberGenerator& rng,
                        const std::string& ciphertext);

}  // namespace securesocket
