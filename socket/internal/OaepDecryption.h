// SPDX-License-Identifier: MIT
// The private-key half of RSAES-OAEP (SHA-1, MGF1 with SHA-1), which unwraps
// a peer's session-key block. libcrypto does it in less than half the time
// Crypto++ takes, so the library converts its Crypto++ key once and decrypts
// through libcrypto; Crypto++ stays the reference, and the fallback for a key
// libcrypto cannot take. Both give the same plaintext for every block and
// refuse the same blocks. Not part of the library's interface.
#pragma once

#include <cryptopp/cryptlib.h>
#include <cryptopp/rsa.h>

#include <memory>
#include <optional>
#include <string>

// libcrypto's EVP_PKEY, kept out of the library's other files.
struct evp_pkey_st;

namespace securesocket {

// libcrypto's copy of one Crypto++ private key. Immutable once made, so one
// copy serves every thread and every connection that holds the key.
class OaepPrivateKey {
public:
    // The copy of key, converted (DER, PKCS #8) the first time the process
    // meets this key and shared from then on; nothing when libcrypto cannot
    // take the key.
    static std::shared_ptr<const OaepPrivateKey> of(const CryptoPP::InvertibleRSAFunction& key);

    // Whether this is still a copy of key, which its owner may have changed.
    bool isCopyOf(const CryptoPP::InvertibleRSAFunction& key) const;
    // The plaintext of a ciphertext, a number below the modulus; nothing when
    // the number is no OAEP encryption under this key.
    std::optional<std::string> decrypt(const CryptoPP::Integer& ciphertext) const;

    // Owns converted from now on; of() is the way to get one.
    OaepPrivateKey(const CryptoPP::InvertibleRSAFunction& source, evp_pkey_st* converted);

private:
    struct FreeKey {
        void operator()(evp_pkey_st* key) const;
    };
    CryptoPP::InvertibleRSAFunction source;
    std::unique_ptr<evp_pkey_st, FreeKey> key;
};

// Makes, once, the OAEP padding object that Crypto++ shares among every
// encryptor and decryptor of the scheme, before any of them is used: its own
// first use orders the object's making with fences alone, which the thread
// sanitizer cannot follow, while a static's guard it can.
void makeOaepPaddingOnce();

// The same operation through Crypto++, on a ciphertext below the modulus.
std::optional<std::string> oaepDecryptWithCryptopp(const CryptoPP::InvertibleRSAFunction& key,
                                                   CryptoPP::RandomNumberGenerator& rng,
                                                   const CryptoPP::Integer& ciphertext);

}  // namespace securesocket
