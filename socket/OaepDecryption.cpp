// SPDX-License-Identifier: MIT
#include "OaepDecryption.h"

#include <cryptopp/filters.h>
#include <cryptopp/misc.h>
#include <cryptopp/oaep.h>
#include <cryptopp/queue.h>
#include <cryptopp/sha.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <vector>

#include "Internal.h"
#include "RecentlyMet.h"

namespace securesocket {

namespace {

using OaepDecryptor = CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA1, CryptoPP::P1363_MGF1>>::Decryptor;

// The result is the unencrypted private key in DER; the caller has to wipe it.
std::vector<unsigned char> pkcs8Of(const CryptoPP::InvertibleRSAFunction& key) {
    CryptoPP::ByteQueue queue;
    key.Save(queue);
    std::vector<unsigned char> der(static_cast<std::size_t>(queue.MaxRetrievable()));
    queue.Get(der.data(), der.size());
    return der;
}

// With a modulus of whole bytes both libraries cut the OAEP block the same
// way; for other sizes Crypto++ alone decides.
bool convertible(const CryptoPP::InvertibleRSAFunction& key) {
    const unsigned int bits = key.GetModulus().BitCount();
    // A 2048-bit modulus passes (2048 % 8 is 0), a 2047-bit one does not (the remainder is 7). An
    // empty key has zero bits and is turned away by the first test.
    return bits > 0 && bits % 8 == 0;
}

// Gives a key that the caller must free, or null when Crypto++ has to do the work.
evp_pkey_st* converted(const CryptoPP::InvertibleRSAFunction& key) {
    if (!convertible(key)) return nullptr;
    std::vector<unsigned char> der;
    try {
        der = pkcs8Of(key);
    } catch (const CryptoPP::Exception&) {
        return nullptr;
    }
    // d2i_AutoPrivateKey moves the pointer it is given past what it has read, so it gets one of
    // its own.
    const unsigned char* cursor = der.data();
    EVP_PKEY* result = d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(der.size()));
    // Wiped before the result is looked at, so the encoded key is cleared whether or not the parse
    // succeeded.
    OPENSSL_cleanse(der.data(), der.size());
    // The parser picks the key type from the data, so the type is checked before the key is used
    // for RSA decryption.
    if (result != nullptr && EVP_PKEY_get_base_id(result) != EVP_PKEY_RSA) {
        EVP_PKEY_free(result);
        return nullptr;
    }
    return result;
}

struct FreeContext {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};

}  // namespace

void OaepPrivateKey::FreeKey::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

// Takes over converted, which FreeKey releases. The Crypto++ key is kept beside it so that
// isCopyOf can compare like with like.
OaepPrivateKey::OaepPrivateKey(const CryptoPP::InvertibleRSAFunction& source, evp_pkey_st* converted)
    : source(source), key(converted) {}

std::shared_ptr<const OaepPrivateKey> OaepPrivateKey::of(const CryptoPP::InvertibleRSAFunction& key) {
    return RecentlyMet<OaepPrivateKey>::ofProcess().find(
        [&](const OaepPrivateKey& copy) { return copy.isCopyOf(key); },
        [&]() -> std::shared_ptr<const OaepPrivateKey> {
            // Null tells the caller that this key has no libcrypto form.
            evp_pkey_st* copy = converted(key);
            if (copy == nullptr) return nullptr;
            return std::make_shared<const OaepPrivateKey>(key, copy);
        });
}

bool OaepPrivateKey::isCopyOf(const CryptoPP::InvertibleRSAFunction& other) const {
    return samePrivateKey(source, other);
}

std::optional<std::string> OaepPrivateKey::decrypt(const CryptoPP::Integer& ciphertext) const {
    const int size = EVP_PKEY_get_size(key.get());
    // Encode would silently drop the high bytes of a number too long for the buffer, so such a
    // number is refused first.
    if (size <= 0 || ciphertext.ByteCount() > static_cast<unsigned int>(size)) return std::nullopt;
    std::vector<unsigned char> in(static_cast<std::size_t>(size));
    // Pads with zeros on the left: a 255-byte number for a 256-byte modulus gets one leading zero
    // byte.
    ciphertext.Encode(in.data(), in.size());

    // Each call has its own context, so no operation state is shared between callers using the
    // same key.
    std::unique_ptr<EVP_PKEY_CTX, FreeContext> context(
        EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // The order matters: the setters need an initialised operation, and the two digest setters
    // need OAEP padding already chosen. SHA-1 for both matches the Crypto++ side.
    if (!context || EVP_PKEY_decrypt_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), EVP_sha1()) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), EVP_sha1()) != 1)
        return std::nullopt;
    std::string plaintext(in.size(), '\0');
    // Goes in as the room available and comes back as the message's length. A buffer the size of
    // the modulus is enough, since OAEP takes up part of the block.
    std::size_t length = plaintext.size();
    if (EVP_PKEY_decrypt(context.get(), reinterpret_cast<unsigned char*>(plaintext.data()), &length,
                         in.data(), in.size()) != 1)
        return std::nullopt;
    plaintext.resize(length);
    return plaintext;
}

void makeOaepPaddingOnce() {
    // A local static is initialised once even when several threads arrive together; the others
    // wait. The padding object shared by Crypto++'s OAEP code therefore exists before either
    // Crypto++ path uses it.
    static const bool made = [] {
        static_cast<void>(CryptoPP::Singleton<CryptoPP::OAEP<CryptoPP::SHA1, CryptoPP::P1363_MGF1>>().Ref());
        return true;
    }();
    static_cast<void>(made);
}

std::optional<std::string> oaepDecryptWithCryptopp(const CryptoPP::InvertibleRSAFunction& key,
                                                   CryptoPP::RandomNumberGenerator& rng,
                                                   const CryptoPP::Integer& ciphertext) {
    const std::size_t size = key.GetModulus().ByteCount();
    if (ciphertext.ByteCount() > size) return std::nullopt;
    // Crypto++ expects a ciphertext of exactly the modulus size, so the number is padded with
    // leading zeros here as well.
    std::string in(size, '\0');
    ciphertext.Encode(reinterpret_cast<CryptoPP::byte*>(in.data()), in.size());
    std::string plaintext;
    makeOaepPaddingOnce();
    try {
        OaepDecryptor decryptor(key);
        // The filter throws when the padding does not decode, which becomes an empty optional
        // below. A valid but empty message comes back as an empty string instead, so callers can
        // tell the two apart.
        CryptoPP::StringSource(
            in, true, new CryptoPP::PK_DecryptorFilter(rng, decryptor, new CryptoPP::StringSink(plaintext)));
    } catch (const CryptoPP::Exception&) {
        return std::nullopt;
    }
    return plaintext;
}

}  // namespace securesocket
