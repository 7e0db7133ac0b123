// SPDX-License-Identifier: MIT
// The key pair's RSA operations: RSAES-OAEP with SHA-1 and MGF1, the
// encryption through Crypto++, the decryption through libcrypto's copy of the
// private key where there is one.
#include "KeyPair.h"

#include <cryptopp/filters.h>
#include <cryptopp/oaep.h>
#include <cryptopp/sha.h>

#include <memory>
#include <optional>

#include "Failure.h"
#include "Internal.h"
#include "OaepDecryption.h"
#include "RecentlyMet.h"
#include "ServerHandshake.h"
#include "WireRules.h"

namespace securesocket {

namespace {

using OaepEncryptor = CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA1, CryptoPP::P1363_MGF1>>::Encryptor;

// Modulus and public exponent together are the whole public key, so two equal pairs of numbers
// mean the same key.
bool samePublicKey(const CryptoPP::RSAFunction& a, const CryptoPP::RSAFunction& b) {
    return a.GetModulus() == b.GetModulus() && a.GetPublicExponent() == b.GetPublicExponent();
}

// The private-key operation on a block, through converted when libcrypto
// took the key, else through Crypto++.
std::string decryptWith(const CryptoPP::InvertibleRSAFunction& key, const OaepPrivateKey* converted,
                        CryptoPP::RandomNumberGenerator& rng, const std::string& ciphertext) {
    // The bytes are read as one big-endian number, so leading zeros do not count and an empty
    // string gives zero. The block's length is therefore not checked here; both decryption paths
    // pad the number back to the size of the modulus.
    const CryptoPP::Integer asNumber(reinterpret_cast<const CryptoPP::byte*>(ciphertext.data()),
                                     ciphertext.size());
    // RSA works on numbers below the modulus. The empty key from none() has modulus zero, which no
    // number is below, so every block given to it is refused here, before either library is asked.
    if (asNumber >= key.GetModulus()) throw Failure("TCP: Could not decrypt session key.");
    // Only the Crypto++ path draws on rng. An empty result is reported with the same text as a
    // number out of range.
    const std::optional<std::string> plaintext =
        converted ? converted->decrypt(asNumber) : oaepDecryptWithCryptopp(key, rng, asNumber);
    if (!plaintext) throw Failure("TCP: Could not decrypt session key.");
    return *plaintext;
}

}  // namespace

// libcryptoCopy may come back null; decryptWith then takes the Crypto++ path.
KeyPair::KeyPair(const CryptoPP::RSAFunction& publicKey, const CryptoPP::InvertibleRSAFunction& privateKey)
    : publicPart(publicKey), privatePart(privateKey), libcryptoCopy(OaepPrivateKey::of(privateKey)) {}

std::shared_ptr<const KeyPair> KeyPair::of(const CryptoPP::RSAFunction& publicKey,
                                           const CryptoPP::InvertibleRSAFunction& privateKey) {
    // The first function recognises a pair that is already known, the second makes one from the
    // two keys.
    return RecentlyMet<KeyPair>::ofProcess().find(
        [&](const KeyPair& pair) { return pair.holds(publicKey, privateKey); },
        [&] { return std::make_shared<const KeyPair>(publicKey, privateKey); });
}

std::shared_ptr<const KeyPair> KeyPair::none() {
    // The pointer is allocated once and never deleted, so the empty pair stays usable even while
    // other static objects are being destroyed at exit.
    static const auto* const empty = new std::shared_ptr<const KeyPair>(
        std::make_shared<const KeyPair>(CryptoPP::RSAFunction(), CryptoPP::InvertibleRSAFunction()));
    return *empty;
}

std::shared_ptr<const KeyPair> KeyPair::generate(CryptoPP::RandomNumberGenerator& rng) {
    CryptoPP::InvertibleRSAFunction privateKey;
    CryptoPP::RSAFunction publicKey;
    try {
        privateKey.Initialize(rng, wire::kModulusBits, CryptoPP::Integer(wire::kPublicExponent));
        // The public half is taken from the fresh private key, so the two always belong together.
        publicKey.Initialize(privateKey.GetModulus(), privateKey.GetPublicExponent());
    } catch (const CryptoPP::Exception&) {
        throw Failure("TCP: Could not generate key pair.");
    }
    return of(publicKey, privateKey);
}

bool KeyPair::holds(const CryptoPP::RSAFunction& publicKey,
                    const CryptoPP::InvertibleRSAFunction& privateKey) const {
    // Both halves must match, since a given public key could come with a different private one.
    return samePublicKey(publicPart, publicKey) && samePrivateKey(privatePart, privateKey);
}

const std::string& KeyPair::publicKeyFrame() const {
    // The first caller renders the frame while concurrent callers wait. If rendering throws, the
    // flag stays unset and the next call tries again. The returned reference lasts only as long as
    // the pair.
    std::call_once(frameRendered, [this] { frame = securesocket::publicKeyFrame(publicPart); });
    return frame;
}

wire::SessionKey KeyPair::unwrap(const std::string& block, CryptoPP::RandomNumberGenerator& rng) const {
    return wirerules::sessionKeyFrom(decrypt(block, rng));
}

std::string KeyPair::decrypt(const std::string& ciphertext, CryptoPP::RandomNumberGenerator& rng) const {
    // Uses the copy looked up at construction, where oaepDecrypt looks it up on each call.
    return decryptWith(privatePart, libcryptoCopy.get(), rng, ciphertext);
}

std::string oaepEncrypt(const CryptoPP::RSAFunction& key, CryptoPP::RandomNumberGenerator& rng,
                        const std::string& plaintext) {
    std::string ciphertext;
    makeOaepPaddingOnce();
    try {
        OaepEncryptor encryptor(key);
        // The source owns the filter, and the filter owns the sink. With true, all the input is
        // pumped inside the constructor, so ciphertext is complete after this statement. A
        // plaintext too long for the key throws: a 2048-bit modulus takes at most 256 - 2 * 20 - 2
        // = 214 bytes.
        CryptoPP::StringSource(
            plaintext, true,
            new CryptoPP::PK_EncryptorFilter(rng, encryptor, new CryptoPP::StringSink(ciphertext)));
    } catch (const CryptoPP::Exception&) {
        throw Failure("TCP: Could not encrypt session key.");
    }
    return ciphertext;
}

std::string oaepDecrypt(const CryptoPP::InvertibleRSAFunction& key, CryptoPP::RandomNumberGenerator& rng,
                        const std::string& ciphertext) {
    // The process's one copy of the key, found afresh on every call, so that
    // any thread may make it.
    const std::shared_ptr<const OaepPrivateKey> converted = OaepPrivateKey::of(key);
    // The shared pointer held here keeps the copy alive until the decryption is done.
    return decryptWith(key, converted.get(), rng, ciphertext);
}

wire::SessionKey unwrapSessionKeyBlock(const CryptoPP::InvertibleRSAFunction& privateKey,
                                       CryptoPP::RandomNumberGenerator& rng, const std::string& block) {
    return wirerules::sessionKeyFrom(oaepDecrypt(privateKey, rng, block));
}

}  // namespace securesocket
