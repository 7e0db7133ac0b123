// SPDX-License-Identifier: MIT
// The wire formats on bytes in memory: tables of bytes in, result or refusal
// out, with no connection. The readers over real connections are in the
// other files of this directory.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "PeerCrypto.h"
#include "WireFormat.h"

using namespace sockettest;
namespace wire = securesocket::wire;

namespace {

// The pointer borrows the string's storage, so the string must outlive its use. It carries no
// length, and callers pass the size separately where the code under test needs one.
const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The text of a SocketException that body throws, or nothing.
template <class Body>
std::optional<std::string> refusal(Body body) {
    // Only SocketException counts as a refusal; another exception passes through and fails the
    // test. Results leave body through the variables its lambda captures.
    try {
        body();
    } catch (const SocketException& e) {
        return e.getMessage();
    }
    return std::nullopt;
}

// These texts are compared whole with what getMessage returns, so rewording a message in the
// library needs the same change here.
const std::string kInvalidHeader = "TCP: Invalid frame header.";
const std::string kTooLong = "TCP: Frame too long.";
const std::string kUndecryptable = "TCP: Could not decrypt message.";
const std::string kInvalidLength = "TCP: Invalid message length.";

}  // namespace

TEST(WireFormatTest, PlainFrameIsTheDecimalLengthAZeroByteAndThePayload) {
    // The explicit length 4 keeps both zero bytes; built from the literal alone, the string would
    // end after "a".
    const std::string withZeros("a\0b\0", 4);
    EXPECT_EQ(wire::plainFrame(""), std::string("0\0", 2));
    EXPECT_EQ(wire::plainFrame(withZeros), std::string("4\0", 2) + withZeros);
    EXPECT_EQ(wire::plainFrame(std::string(1234, 'x')), plainFrame(std::string(1234, 'x')));
}

// Each header is fed a byte at a time, as the reader does: the verdict must
// come at the byte named, not one later.
TEST(WireFormatTest, PlainFrameHeaderDecidesAtTheByteThatShowsIt) {
    // A row fills in either length or error. The loop expects completion exactly when length holds
    // a value, and the empty default of error stands for no refusal.
    struct Case {
        const char* what;
        std::string header;
        long long maxLength;
        std::size_t decidedAt;  // bytes taken, the deciding one included
        std::optional<std::size_t> length;
        std::string error = "";
    };
    // Refusals must not wait for the zero byte. With limit 65536, "65537" still fits as 6553 after
    // four digits and fails at the fifth; "99999999" also fails at its fifth, leaving three bytes
    // unread. Ten characters may precede the zero byte, so the eleventh must be that zero. For
    // "12345678901" the eleventh digit would exceed the limit too, but the header error is
    // expected, so the count of characters has to be judged before the value.
    const std::vector<Case> cases = {
        {"empty payload", std::string("0\0", 2), 65536, 2, 0},
        {"short", std::string("5\0", 2), 65536, 2, 5},
        {"the limit itself", std::string("65536\0", 6), 65536, 6, 65536},
        {"leading zeros", std::string("007\0", 4), 65536, 4, 7},
        {"text after the digits is ignored", std::string("12ab \0", 6), 65536, 6, 12},
        {"ten characters", std::string("1234567890\0", 11), 2147483647, 11, 1234567890},
        {"no digits", std::string("\0", 1), 65536, 1, std::nullopt, kInvalidHeader},
        {"starts with a letter", "a12", 65536, 1, std::nullopt, kInvalidHeader},
        {"starts with a blank", " 12", 65536, 1, std::nullopt, kInvalidHeader},
        {"starts with a sign", "+12", 65536, 1, std::nullopt, kInvalidHeader},
        {"eleven characters", "12345678901", 2147483647, 11, std::nullopt, kInvalidHeader},
        {"eleven with text", "1abcdefghij", 65536, 11, std::nullopt, kInvalidHeader},
        {"one above the limit", "65537", 65536, 5, std::nullopt, kTooLong},
        {"far above, refused at the digit", "99999999", 65536, 5, std::nullopt, kTooLong},
        {"above a public key's limit", "1025", 1024, 4, std::nullopt, kTooLong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The header object carries the digits from one take to the next, so each row needs a new
        // one.
        wire::PlainFrameHeader header(c.maxLength);
        std::size_t taken = 0;
        bool complete = false;
        // The index is incremented before take is entered, so a byte that makes take throw is
        // counted in taken as well. The assignment to complete is then skipped and it stays false.
        const auto error = refusal([&] {
            while (!complete && taken < c.header.size()) complete = header.take(c.header[taken++]);
        });
        EXPECT_EQ(taken, c.decidedAt);
        EXPECT_EQ(error.value_or(""), c.error);
        EXPECT_EQ(complete, c.length.has_value());
        if (complete && c.length) {
            EXPECT_EQ(header.payloadLength(), *c.length);
        }
    }
}

TEST(WireFormatTest, PublicKeyTextIsWhatTheParserTakesBack) {
    // InvertibleRSAFunction derives from RSAFunction, so the whole pair can be passed where a
    // public key is wanted; the text is expected to hold just the modulus and the public exponent.
    const CryptoPP::InvertibleRSAFunction& pair = peerKeyPair();
    const std::string text = wire::publicKeyText(pair);
    EXPECT_EQ(text, publicKeyMessage(pair.GetModulus(), pair.GetPublicExponent()));
    const auto parsed = parsePublicKeyMessage(text);
    // ASSERT ends the test here, because dereferencing an empty optional in the next lines would
    // be undefined.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->GetModulus(), pair.GetModulus());
    EXPECT_EQ(parsed->GetPublicExponent(), pair.GetPublicExponent());
}

// The numbers go out nineteen digits at a time: groups with leading zeros
// must keep them.
TEST(WireFormatTest, PublicKeyTextKeepsTheZerosInsideEveryGroupOfDigits) {
    struct Case {
        CryptoPP::Integer modulus;
        std::string text;
    };
    const CryptoPP::Integer ten19("10000000000000000000");
    // Nineteen nines fill one group exactly, and 10^19 is the first number to need a second. 10^38
    // + 5 splits into 1, nineteen zeros, and eighteen zeros with a 5; without padding of the inner
    // groups it would come out as "105". The leading group must stay unpadded, as 17 shows.
    const std::vector<Case> cases = {
        {CryptoPP::Integer(17), "17. 17."},
        {CryptoPP::Integer("9999999999999999999"), "9999999999999999999. 17."},
        {ten19, "10000000000000000000. 17."},
        {ten19 * ten19 + CryptoPP::Integer(5), "100000000000000000000000000000000000005. 17."},
    };
    for (const Case& c : cases) {
        // Initialize just stores the two numbers, so moduli that would make no working RSA key
        // serve here, where nothing is encrypted.
        CryptoPP::RSAFunction key;
        key.Initialize(c.modulus, CryptoPP::Integer(17));
        EXPECT_EQ(wire::publicKeyText(key), c.text);
    }
}

TEST(WireFormatTest, SessionKeyPlaintextIsTheKeyABlankAndTheIV) {
    // The key contains zero bytes and blanks itself, so the parts can be told apart by position
    // alone: key in bytes 0 to 15, separator at 16, IV in 17 to 32.
    const std::string key("\x00\x20key\x00 sixteen!!", 16);
    const std::string iv("iv \x00\xff of sixteen", 16);
    const std::string plaintext = wire::sessionKeyPlaintext(bytes(key), bytes(iv));
    EXPECT_EQ(plaintext, key + " " + iv);

    struct Case {
        const char* what;
        std::string plaintext;
        bool accepted;
    };
    // 16 + 1 + 16 makes 33 bytes the least that is accepted: 32 are refused, while 33 + 53 = 86
    // pass and the tail is dropped.
    const std::vector<Case> cases = {
        {"as sent", plaintext, true},
        {"the blank may be any byte", key + std::string(1, '\0') + iv, true},
        {"bytes after the IV are ignored", plaintext + std::string(53, 'z'), true},
        {"one byte short", plaintext.substr(0, 32), false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<wire::SessionKey> unpacked;
        const auto error = refusal([&] { unpacked = wire::sessionKeyFrom(c.plaintext); });
        EXPECT_EQ(error.value_or(""), c.accepted ? "" : "TCP: Invalid session key block.");
        if (!unpacked) continue;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(unpacked->key), 16), key);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(unpacked->iv), 16), iv);
    }
}

TEST(WireFormatTest, PaddingAddsOneToSixteenBytesOfTheirCount) {
    // The sizes sit around block boundaries. 15 grows by one byte to 16, but 16 grows to 32,
    // because a full block still needs padding after it; 1000 becomes 1008.
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 1000u}) {
        SCOPED_TRACE(n);
        const std::size_t padded = wire::paddedLength(n);
        EXPECT_EQ(padded % 16, 0u);
        EXPECT_GT(padded, n);
        EXPECT_LE(padded, n + 16);
        // padFinalBlock gets just the bytes after the last whole block. For n = 32 that tail is
        // empty and the block is sixteen bytes of value 16; for n = 17 it is one byte followed by
        // fifteen of value 15.
        const std::string tail(n % 16, 't');
        unsigned char block[16];
        wire::padFinalBlock(bytes(tail), tail.size(), block);
        const std::string expected = tail + std::string(padded - n, static_cast<char>(padded - n));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(block), 16), expected);
        EXPECT_EQ(wire::padCount(block), padded - n);
    }
}

TEST(WireFormatTest, OnlyValidPaddingIsStripped) {
    struct Case {
        const char* what;
        std::string decrypted;
        std::optional<std::string> message;  // nothing: refused
    };
    const std::string fifteen(15, 'm');
    // Each refused row breaks one rule. In "count beyond the bytes that hold it" the last byte
    // promises three pad bytes, but the third from the end is an 'm'. Seventeen bytes of value 1
    // end in a plausible count, so the length alone must refuse them.
    const std::vector<Case> cases = {
        {"one pad byte", fifteen + "\x01", fifteen},
        {"a whole block of padding", "0123456789abcdef" + std::string(16, '\x10'), "0123456789abcdef"},
        {"three pad bytes", std::string(13, 'm') + "\x03\x03\x03", std::string(13, 'm')},
        {"pad byte 0", fifteen + std::string(1, '\0'), std::nullopt},
        {"pad byte 17", fifteen + "\x11", std::nullopt},
        {"pad bytes that differ", std::string(13, 'm') + "\x02\x03\x03", std::nullopt},
        {"count beyond the bytes that hold it", std::string(14, 'm') + "\x03\x03", std::nullopt},
        {"not a whole block", std::string(17, '\x01'), std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // stripPadding shortens its argument in place, so it works on a copy and the row keeps the
        // original for comparison. It must finish its checks before it changes anything.
        std::string text = c.decrypted;
        const auto error = refusal([&] { wire::stripPadding(text); });
        EXPECT_EQ(error.value_or(""), c.message ? "" : kUndecryptable);
        EXPECT_EQ(text, c.message.value_or(c.decrypted)) << "a refused text stays as it was";
    }
}

// The length block as it is after decryption: its text padded to 16 bytes.
TEST(WireFormatTest, LengthBlockAnnouncesAPositiveMultipleOfSixteen) {
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::size_t> length;
        std::string error = "";
    };
    // 2147483632 is 2^31 - 16, the largest multiple of 16 in a signed 32-bit int. 2147483648 is a
    // multiple of 16 too, so its size alone rules it out. Texts stop at fifteen characters, since
    // one byte of the block must remain for padding.
    const std::vector<Case> cases = {
        {"as sent", "16", 16},
        {"the largest", "2147483632", 2147483632},
        {"leading white space", " \t\n\v\f\r32", 32},
        {"text after the digits", "48 bytes", 48},
        {"leading zeros", "000000000000064", 64},
        {"zero", "0", std::nullopt, kInvalidLength},
        {"not a multiple of 16", "24", std::nullopt, kInvalidLength},
        {"above the largest", "2147483648", std::nullopt, kInvalidLength},
        {"sign", "+16", std::nullopt, kInvalidLength},
        {"negative", "-16", std::nullopt, kInvalidLength},
        {"no digits", "", std::nullopt, kInvalidLength},
        {"blanks only", "   ", std::nullopt, kInvalidLength},
        {"digits beyond any int", "999999999999999", std::nullopt, kInvalidLength},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unsigned char block[16];
        wire::padFinalBlock(bytes(c.text), c.text.size(), block);
        std::size_t length = 0;
        const auto error = refusal([&] { length = wire::bodyLengthOf(block); });
        EXPECT_EQ(error.value_or(""), c.error);
        if (c.length) {
            EXPECT_EQ(length, *c.length);
        }
    }
    EXPECT_EQ(wire::lengthText(2147483632), "2147483632");

    // Fourteen pad bytes would have to hold 14, but these hold 15, and a count of 15 would take in
    // the '6'. The digits are a valid length, so the error has to come from the padding.
    const std::string badPadding = "16" + std::string(14, '\x0f');
    EXPECT_EQ(refusal([&] { wire::bodyLengthOf(bytes(badPadding)); }).value_or(""), kUndecryptable);
}
