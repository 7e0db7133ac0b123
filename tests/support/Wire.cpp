// SPDX-License-Identifier: MIT
#include "Wire.h"

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/modes.h>
#include <cryptopp/oaep.h>
#include <cryptopp/osrng.h>

#include <sstream>

#include "Internal.h"

namespace testsupport {

namespace {

using Padding = CryptoPP::BlockPaddingSchemeDef::BlockPaddingScheme;

// A view without a copy, valid only while text lives unchanged.
const CryptoPP::byte* bytes(const std::string& text) {
    return reinterpret_cast<const CryptoPP::byte*>(text.data());
}

template <typename Direction>
std::string cbc(const std::string& key, const std::string& iv, const std::string& input, Padding padding) {
    // Only a pointer to the iv is passed, so it must hold a full block of 16 bytes.
    Direction cipher(bytes(key), key.size(), bytes(iv));
    std::string out;
    // The source pumps its whole input in the constructor, so out is complete afterwards. Each
    // filter owns and deletes the one attached to it.
    CryptoPP::StringSource(
        input, true,
        new CryptoPP::StreamTransformationFilter(cipher, new CryptoPP::StringSink(out), padding));
    return out;
}

// Filter and Operation are named by the caller, while Key is deduced. Encryption draws on rng, so
// equal inputs give different ciphertexts.
template <typename Filter, typename Operation, typename Key>
std::string oaep(const Key& key, const std::string& input) {
    CryptoPP::AutoSeededRandomPool rng;
    Operation operation(key);
    std::string out;
    CryptoPP::StringSource(input, true, new Filter(rng, operation, new CryptoPP::StringSink(out)));
    return out;
}

using Encryption = CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption;
using Decryption = CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption;
constexpr Padding kPkcs7 = CryptoPP::BlockPaddingSchemeDef::DEFAULT_PADDING;  // PKCS #7 in CBC mode

}  // namespace

std::string fromHex(const std::string& hex) {
    std::string out;
    CryptoPP::StringSource(hex, true, new CryptoPP::HexDecoder(new CryptoPP::StringSink(out)));
    return out;
}

std::string toHex(const std::string& data) { return securesocket::hexText(data); }

std::string decimal(const CryptoPP::Integer& n) {
    std::ostringstream text;
    text << n;
    std::string digits = text.str();
    // Crypto++ prints a decimal Integer with a trailing point: 17 comes out as "17.".
    if (!digits.empty() && digits.back() == '.') digits.pop_back();
    return digits;
}

std::string publicKeyMessage(const CryptoPP::Integer& modulus, const CryptoPP::Integer& exponent) {
    return decimal(modulus) + ". " + decimal(exponent) + ".";
}

// The header is taken as given, so it may disagree with the payload's length. The NUL is built by
// count because a "\0" literal would convert to an empty string.
std::string plainFrame(const std::string& header, const std::string& payload) {
    return header + std::string(1, '\0') + payload;
}

// "hello" becomes "5", a NUL and "hello", 7 bytes in all.
std::string plainFrame(const std::string& payload) {
    return plainFrame(std::to_string(payload.size()), payload);
}

std::string cbcEncrypt(const std::string& key, const std::string& iv, const std::string& plaintext) {
    return cbc<Encryption>(key, iv, plaintext, kPkcs7);
}

// The plaintext must be a multiple of 16 bytes, or Crypto++ throws.
std::string cbcEncryptUnpadded(const std::string& key, const std::string& iv, const std::string& plaintext) {
    return cbc<Encryption>(key, iv, plaintext, CryptoPP::BlockPaddingSchemeDef::NO_PADDING);
}

// Throws when the padding is not valid.
std::string cbcDecrypt(const std::string& key, const std::string& iv, const std::string& ciphertext) {
    return cbc<Decryption>(key, iv, ciphertext, kPkcs7);
}

std::string encryptedFrame(const std::string& key, const std::string& iv, const std::string& message) {
    std::string body = cbcEncrypt(key, iv, message);
    // The length is that of the encrypted body: a 5-byte message gives a 16-byte body, the header
    // encrypts "16" to another 16 bytes, and the frame has 32. Both parts start from the same iv
    // instead of chaining.
    return cbcEncrypt(key, iv, std::to_string(body.size())) + body;
}

// OAEP with SHA-1 takes up 42 bytes, so a 2048-bit key holds at most 214 bytes of plaintext.
std::string oaepEncrypt(const CryptoPP::RSAFunction& key, const std::string& plaintext) {
    return oaep<CryptoPP::PK_EncryptorFilter, CryptoPP::RSAES_OAEP_SHA_Encryptor>(key, plaintext);
}

std::string oaepDecrypt(const CryptoPP::InvertibleRSAFunction& key, const std::string& ciphertext) {
    return oaep<CryptoPP::PK_DecryptorFilter, CryptoPP::RSAES_OAEP_SHA_Decryptor>(key, ciphertext);
}

// Pads with leading zeros: 258 in 4 bytes is 00 00 01 02. If size is too small, the high bytes are
// dropped.
std::string bigEndian(const CryptoPP::Integer& n, std::size_t size) {
    std::string out(size, '\0');
    n.Encode(reinterpret_cast<CryptoPP::byte*>(&out[0]), size);
    return out;
}

CryptoPP::InvertibleRSAFunction freshKeyPair(unsigned int bits) {
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::InvertibleRSAFunction key;
    // The public exponent is fixed at 17, and the primes are generated to suit it.
    key.Initialize(rng, bits, CryptoPP::Integer(17));
    return key;
}

}  // namespace testsupport
