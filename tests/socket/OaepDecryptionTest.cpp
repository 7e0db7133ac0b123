// SPDX-License-Identifier: MIT
// The private-key operation of the key exchange in both libraries: libcrypto,
// which the library uses, must give Crypto++'s plaintext byte for byte for
// every block, and refuse exactly the blocks Crypto++ refuses.
#include <cryptopp/filters.h>
#include <cryptopp/oaep.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OaepDecryption.h"
#include "PeerCrypto.h"
#include "SocketCiphers.h"
#include "TCPSocket.h"

using namespace sockettest;
using securesocket::oaepDecryptWithCryptopp;
using securesocket::OaepPrivateKey;

namespace {

// Reads the bytes as one unsigned number with the highest byte first, the form both decryptions
// take. Leading zero bytes vanish in the number, so the length of the block is not carried along.
CryptoPP::Integer numberOf(const std::string& block) {
    return CryptoPP::Integer(reinterpret_cast<const CryptoPP::byte*>(block.data()), block.size());
}

// Turns either outcome into text, so that one EXPECT_EQ compares refusals and plaintexts alike.
// The word in front keeps an empty plaintext apart from a refusal.
std::string show(const std::optional<std::string>& plaintext) {
    return plaintext ? "plaintext " + toHex(*plaintext) : "refused";
}

struct Block {
    std::string what;
    CryptoPP::Integer ciphertext;
    // The plaintext a conforming sender put in; nothing for a block that
    // must be refused.
    std::optional<std::string> expected;
};

// Raw RSA of a number: a block that decrypts to exactly this number, whatever
// OAEP makes of it.
CryptoPP::Integer rawEncryption(const CryptoPP::InvertibleRSAFunction& key, const CryptoPP::Integer& m) {
    // Only the public exponent is used, with no padding. The number m has to lie below the modulus
    // to come back unchanged on decryption.
    return key.ApplyFunction(m);
}

// Puts the good blocks first, then those to be refused: damaged ones, edge numbers, raw
// encryptions and random numbers. The offsets and the power of two below fit a modulus of exactly
// 1024 bits, or 128 bytes.
std::vector<Block> blocksFor(const CryptoPP::InvertibleRSAFunction& key) {
    const CryptoPP::Integer n = key.GetModulus();
    // Two values of 16 bytes with a blank between them, 33 bytes in all.
    const std::string sessionKey =
        fromHex("00112233445566778899aabbccddeeff") + " " + fromHex("0f0e0d0c0b0a09080706050403020100");
    std::vector<Block> blocks;
    // The lengths run from nothing to the most OAEP with SHA-1 can carry in 128 bytes: 128 - 2 *
    // 20 - 2 = 86. The zero bytes must survive although OAEP pads with zeros too.
    for (const std::string& plaintext :
         {std::string(), std::string("k"), sessionKey, std::string(33, '\0'), std::string(86, '\xa5')}) {
        blocks.push_back({"a block of " + std::to_string(plaintext.size()) + " bytes",
                          numberOf(oaepEncrypt(key, plaintext)), plaintext});
    }
    const std::string real = oaepEncrypt(key, sessionKey);
    for (std::size_t at : {std::size_t{1}, std::size_t{64}, std::size_t{127}}) {
        std::string flipped = real;
        flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
        // A flip near the top can lift the number to the modulus or above. Such a case is left
        // out, so the number of cases may differ from run to run, as OAEP's random seed changes
        // the block.
        if (numberOf(flipped) < n)
            blocks.push_back(
                {"one bit flipped at byte " + std::to_string(at), numberOf(flipped), std::nullopt});
    }
    // Zero, one and the modulus less one each decrypt to themselves under any RSA key, because the
    // private exponent is odd. None of the three is an OAEP encoding.
    blocks.push_back({"zero", CryptoPP::Integer::Zero(), std::nullopt});
    blocks.push_back({"one", CryptoPP::Integer::One(), std::nullopt});
    blocks.push_back({"the modulus less one", n - 1, std::nullopt});
    // The other modulus may be the larger one, so its block is reduced to stay in the range of
    // this key.
    blocks.push_back({"made for another key pair", numberOf(oaepEncrypt(freshKeyPair(1024), sessionKey)) % n,
                      std::nullopt});
    // Blocks that decrypt, but to something no OAEP encoder writes.
    blocks.push_back(
        {"a leading byte of 1", rawEncryption(key, CryptoPP::Integer::Power2(1016)), std::nullopt});
    // The number 12345 fills only the last two of 128 bytes, so the leading byte is zero as OAEP
    // wants and the refusal has to come from the rest of the encoding. The power of two before it
    // has 127 * 8 = 1016 zero bits, which puts its 1 in the leading byte.
    blocks.push_back(
        {"a leading zero and nothing else", rawEncryption(key, CryptoPP::Integer(12345)), std::nullopt});
    CryptoPP::AutoSeededRandomPool rng;
    for (int i = 0; i < 32; ++i) {
        // To pass by chance, a random number would have to match the 20-byte label hash, with odds
        // below one in 2^160.
        blocks.push_back({"random number " + std::to_string(i),
                          CryptoPP::Integer(rng, CryptoPP::Integer::One(), n - 1), std::nullopt});
    }
    return blocks;
}

}  // namespace

TEST(OaepDecryption, BothLibrariesGiveTheSamePlaintextAndRefuseTheSameBlocks) {
    const CryptoPP::InvertibleRSAFunction& key = peerKeyPair();
    const std::shared_ptr<const OaepPrivateKey> converted = OaepPrivateKey::of(key);
    ASSERT_TRUE(converted) << "libcrypto must take a 1024-bit key";
    CryptoPP::AutoSeededRandomPool rng;
    for (const Block& block : blocksFor(key)) {
        SCOPED_TRACE(block.what);
        const std::optional<std::string> reference = oaepDecryptWithCryptopp(key, rng, block.ciphertext);
        const std::optional<std::string> fast = converted->decrypt(block.ciphertext);
        EXPECT_EQ(show(fast), show(reference));
        // Agreement alone would let both libraries share one wrong answer, so the result is also
        // held against what the block was built from.
        EXPECT_EQ(show(fast), show(block.expected));
    }
}

TEST(OaepDecryption, AKeyIsConvertedOnceAndAChangedKeyIsNotTakenForIt) {
    const CryptoPP::InvertibleRSAFunction& key = peerKeyPair();
    const std::shared_ptr<const OaepPrivateKey> first = OaepPrivateKey::of(key);
    // Another object with the same numbers. The check below compares pointers, so it asks for the
    // very same converted key and not just an equal one.
    const CryptoPP::InvertibleRSAFunction copy = key;
    EXPECT_EQ(OaepPrivateKey::of(copy), first) << "an equal key finds the copy made before";

    CryptoPP::InvertibleRSAFunction other = freshKeyPair(1024);
    EXPECT_FALSE(first->isCopyOf(other));
    const std::shared_ptr<const OaepPrivateKey> second = OaepPrivateKey::of(other);
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    const std::string block = oaepEncrypt(other, "for the other key");
    EXPECT_EQ(show(second->decrypt(numberOf(block))), show(std::string("for the other key")));
    EXPECT_EQ(show(first->decrypt(numberOf(block))), "refused");
}

// Through the socket: its own key, after a change of key behind its back, and
// a key of a size only Crypto++ is given.
TEST(OaepDecryption, TheSocketDecryptsWithTheKeyItHoldsNow) {
    TCPSocket socket;
    socket.generateKeyPair();
    EXPECT_EQ(toHex(testsupport::rsaDecrypt(socket, oaepEncrypt(*socket.getPrivateKey(), "first"))),
              toHex("first"));

    *socket.getPrivateKey() = peerKeyPair();
    // The assignment above changes the key in place, so its address stays and only its numbers
    // differ. A conversion remembered by address alone would still decrypt with the old key.
    EXPECT_EQ(toHex(testsupport::rsaDecrypt(socket, oaepEncrypt(peerKeyPair(), "second"))), toHex("second"));

    // 1020 = 127 * 8 + 4, so blocks are still 128 bytes long but the top byte has only four bits
    // in use.
    const CryptoPP::InvertibleRSAFunction odd = freshKeyPair(1020);
    EXPECT_FALSE(OaepPrivateKey::of(odd)) << "a modulus of part of a byte stays with Crypto++";
    *socket.getPrivateKey() = odd;
    CryptoPP::AutoSeededRandomPool rng;
    const std::string plaintext = "third";
    std::string block;
    CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA1, CryptoPP::P1363_MGF1>>::Encryptor encryptor(odd);
    // With true the source pumps everything through before its constructor returns, so block is
    // complete after this statement. The chain owns and frees the filter and the sink.
    CryptoPP::StringSource(plaintext, true,
                           new CryptoPP::PK_EncryptorFilter(rng, encryptor, new CryptoPP::StringSink(block)));
    EXPECT_EQ(toHex(testsupport::rsaDecrypt(socket, block)), toHex(plaintext));
    EXPECT_THROW(testsupport::rsaDecrypt(socket, std::string(block.size(), '\0')), SocketException);
}
