// SPDX-License-Identifier: MIT
#include "WireFormat.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <sstream>
#include <vector>

#include "Failure.h"
#include "Internal.h"
#include "WireRules.h"

namespace securesocket {

namespace {

// Turns keys, lengths and padding into wire bytes and checks the same forms on the way back in.
// The encoders in wire build their bytes directly; the decoders there run the wirerules function
// of the same name inside atBoundary. Within wirerules, functions call each other without that
// wrapper, because names declared in that namespace hide the ones its using directive brings in.
// The decoders keep no state between calls, except for a plain-frame header, whose object carries
// the count and running length from byte to byte.
bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

Failure invalidHeader() { return Failure("TCP: Invalid frame header."); }
Failure undecryptable() { return Failure("TCP: Could not decrypt message."); }
Failure unusableLength() { return Failure("TCP: Invalid message length."); }

// The public-key text is the numbers as Integer's stream output writes them:
// decimal digits ending in a full stop. That output, and the matching input,
// convert one digit at a time; a key exchange does both for two keys, so the
// canonical text is converted here nineteen digits at a time instead.
static_assert(sizeof(CryptoPP::word) == 8, "nineteen decimal digits per 64-bit word");
// 10^19 is the largest power of ten below 2^64 (about 1.8 * 10^19), so a nineteen-digit group and
// its multiplier each fit one word.
constexpr int kDigitsPerWord = 19;
constexpr CryptoPP::word kPowersOfTen[kDigitsPerWord + 1] = {1ULL,
                                                             10ULL,
                                                             100ULL,
                                                             1000ULL,
                                                             10000ULL,
                                                             100000ULL,
                                                             1000000ULL,
                                                             10000000ULL,
                                                             100000000ULL,
                                                             1000000000ULL,
                                                             10000000000ULL,
                                                             100000000000ULL,
                                                             1000000000000ULL,
                                                             10000000000000ULL,
                                                             100000000000000ULL,
                                                             1000000000000000ULL,
                                                             10000000000000000ULL,
                                                             100000000000000000ULL,
                                                             1000000000000000000ULL,
                                                             10000000000000000000ULL};

// Reads "<digits>." starting at pos, the first digit not 0, and moves pos past
// the full stop. False for anything else.
bool readCanonicalNumber(const std::string& text, std::size_t& pos, CryptoPP::Integer& value) {
    std::size_t end = pos;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // A leading zero is refused so that each number has a single spelling, which also rules out
    // "0." itself. The size test must precede text[end]. On refusal neither pos nor value has
    // changed.
    if (end == pos || text[pos] == '0' || end == text.size() || text[end] != '.') return false;
    value = CryptoPP::Integer::Zero();
    while (pos < end) {
        // Groups are taken from the front, so only the last can be short: 21 digits become a group
        // of nineteen, then one of two, and the second step multiplies by 10^2 instead of 10^19.
        const int count = static_cast<int>(std::min<std::size_t>(kDigitsPerWord, end - pos));
        CryptoPP::word group = 0;
        for (int i = 0; i < count; ++i) group = group * 10 + static_cast<CryptoPP::word>(text[pos++] - '0');
        // Integer's plain constructor takes a signed long; groups reach 10^19.
        value = value * CryptoPP::Integer(CryptoPP::Integer::POSITIVE, kPowersOfTen[count]) +
                CryptoPP::Integer(CryptoPP::Integer::POSITIVE, group);
    }
    pos = end + 1;
    return true;
}

}  // namespace

// What Integer's stream output writes for a positive number.
std::string decimalText(const CryptoPP::Integer& value) {
    // Zero is not positive to Integer, so it leaves here too; the loop below therefore runs at
    // least once and groups.back() has an element to read.
    if (!value.IsPositive()) {
        std::ostringstream text;
        text << value;
        return text.str();
    }
    std::vector<CryptoPP::word> groups;  // least significant first
    CryptoPP::Integer rest = value;
    while (!rest.IsZero()) {
        CryptoPP::word group;
        CryptoPP::Integer quotient;
        // The remainder is the lowest nineteen digits still left; the quotient is everything above
        // them and becomes the next dividend.
        CryptoPP::Integer::Divide(group, quotient, rest, kPowersOfTen[kDigitsPerWord]);
        groups.push_back(group);
        rest.swap(quotient);
    }
    std::string text = std::to_string(groups.back());
    for (auto group = groups.rbegin() + 1; group != groups.rend(); ++group) {
        const std::string digits = std::to_string(*group);
        // to_string drops leading zeros, which matter in all but the top group. For 10^19 + 5 the
        // groups are 5 and 1, giving "1", eighteen zeros and "5".
        text.append(kDigitsPerWord - digits.size(), '0');
        text += digits;
    }
    return text + ".";
}

namespace wire {

std::string plainFrame(const std::string& payload) {
    std::string frame = std::to_string(payload.size());
    // The terminator is not counted in the length: payload "abc" gives the five bytes '3', 0, 'a',
    // 'b', 'c'.
    frame.push_back('\0');
    frame += payload;
    return frame;
}

PlainFrameHeader::PlainFrameHeader(long long maxLength) : maxLength(maxLength) {}

bool PlainFrameHeader::take(char c) {
    // The members go in by reference, so each call resumes where the previous byte left off.
    return atBoundary([&] { return wirerules::takeHeaderByte(c, maxLength, size, length, pastDigits); });
}

std::size_t PlainFrameHeader::payloadLength() const { return static_cast<std::size_t>(length); }

std::string publicKeyText(const CryptoPP::RSAFunction& key) {
    return decimalText(key.GetModulus()) + " " + decimalText(key.GetPublicExponent());
}

std::string sessionKeyPlaintext(const unsigned char key[kSessionKeySize],
                                const unsigned char iv[kSessionKeySize]) {
    // The explicit length matters because key bytes may be zero, where a C-string constructor
    // would stop.
    std::string plaintext(reinterpret_cast<const char*>(key), kSessionKeySize);
    plaintext += ' ';
    plaintext.append(reinterpret_cast<const char*>(iv), kSessionKeySize);
    return plaintext;
}

SessionKey sessionKeyFrom(const std::string& plaintext) {
    return atBoundary([&] { return wirerules::sessionKeyFrom(plaintext); });
}

// A whole number of blocks still gains a full one, so the padding is never empty: 0 gives 16, 15
// gives 16, 16 gives 32.
std::size_t paddedLength(std::size_t n) { return kBlockSize * (n / kBlockSize + 1); }

// PKCS #7: 1 to 16 bytes appended, each holding the count.
void padFinalBlock(const unsigned char* tail, std::size_t tailLength, unsigned char block[kBlockSize]) {
    // A tail of 5 bytes gets eleven bytes of value 11; an empty tail gives a block of sixteen 16s.
    // A tailLength above 16 would wrap the subtraction.
    const auto pad = static_cast<unsigned char>(kBlockSize - tailLength);
    std::memcpy(block, tail, tailLength);
    std::memset(block + tailLength, pad, pad);
}

std::size_t padCount(const unsigned char finalBlock[kBlockSize]) {
    return atBoundary([&] { return wirerules::padCount(finalBlock); });
}

void requireWholeBlocks(std::size_t size) {
    atBoundary([&] { wirerules::requireWholeBlocks(size); });
}

void stripPadding(std::string& decrypted) {
    atBoundary([&] { wirerules::stripPadding(decrypted); });
}

std::string lengthText(std::size_t bodyLength) { return std::to_string(bodyLength); }

std::size_t bodyLengthOf(const unsigned char decryptedLengthBlock[kLengthBlockSize]) {
    return atBoundary([&] { return wirerules::bodyLengthOf(decryptedLengthBlock); });
}

}  // namespace wire

namespace wirerules {

using namespace wire;

bool takeHeaderByte(char c, long long maxLength, std::size_t& size, long long& length, bool& pastDigits) {
    if (c == '\0') {
        if (size == 0) throw invalidHeader();
        return true;
    }
    if (size == 0 && !isDigit(c)) throw invalidHeader();
    // Tested after the terminator, so ten bytes and then a terminator pass, while an eleventh byte
    // of text is refused.
    if (size == kMaxPlainFrameHeaderSize) throw invalidHeader();
    ++size;
    // Once set, this stays set, so later digits do not count: "12a3" announces 12.
    pastDigits = pastDigits || !isDigit(c);
    if (pastDigits) return false;
    length = length * 10 + (c - '0');
    // With a maxLength of 100, "101" is refused at its third digit. Checking at each digit also
    // keeps length bounded before the next multiplication.
    if (length > maxLength) throw Failure("TCP: Frame too long.");
    return false;
}

SessionKey sessionKeyFrom(const std::string& plaintext) {
    if (plaintext.size() < kSessionKeyPlaintextSize) throw Failure("TCP: Invalid session key block.");
    SessionKey unpacked;
    std::memcpy(unpacked.key, plaintext.data(), kSessionKeySize);
    // The separator byte before the IV is stepped over without being compared.
    std::memcpy(unpacked.iv, plaintext.data() + kSessionIVOffset, kSessionKeySize);
    return unpacked;
}

std::size_t padCount(const unsigned char finalBlock[kBlockSize]) {
    const unsigned char pad = finalBlock[kBlockSize - 1];
    // The range check must come first: a larger pad would wrap the start index of the loop below.
    if (pad == 0 || pad > kBlockSize) throw undecryptable();
    for (std::size_t i = kBlockSize - pad; i < kBlockSize; ++i)
        if (finalBlock[i] != pad) throw undecryptable();
    return pad;
}

void requireWholeBlocks(std::size_t size) {
    if (size == 0 || size % kBlockSize != 0) throw undecryptable();
}

void stripPadding(std::string& decrypted) {
    // An empty string would otherwise put finalBlock before the start of the data.
    requireWholeBlocks(decrypted.size());
    const auto* finalBlock =
        reinterpret_cast<const unsigned char*>(decrypted.data()) + decrypted.size() - kBlockSize;
    // padCount finishes before resize begins, so a refusal leaves the text as it was. Sixteen
    // bytes of padding alone become an empty string.
    decrypted.resize(decrypted.size() - padCount(finalBlock));
}

std::size_t bodyLengthOf(const unsigned char decryptedLengthBlock[kLengthBlockSize]) {
    const unsigned char* text = decryptedLengthBlock;
    // Padding is cut off before parsing because some pad values are themselves white space: "4096"
    // is followed by twelve bytes of 12, a form feed.
    const std::size_t size = kLengthBlockSize - padCount(decryptedLengthBlock);
    std::size_t i = 0;
    while (i < size && std::isspace(text[i])) ++i;
    long long value = 0;
    std::size_t digits = 0;
    for (; i < size && std::isdigit(text[i]); ++i, ++digits) {
        value = value * 10 + (text[i] - '0');
        if (value > TCPSocket::kMaxBodyLength) throw unusableLength();
    }
    // No digits covers a block that is all padding or blanks. "48" passes, while "40" is refused
    // because it leaves 8 over.
    if (digits == 0 || value <= 0 || value % kBlockSize != 0) throw unusableLength();
    return static_cast<std::size_t>(value);
}

}  // namespace wirerules

}  // namespace securesocket

// Any other text, however a big-integer reader might take it, is refused: a
// second spelling of one key would be a second key to the fingerprints that
// both ends check, and no conforming peer sends one.
std::optional<CryptoPP::RSAFunction> parsePublicKeyMessage(const std::string& text) {
    // Bounds the big-integer arithmetic that a long text could demand.
    if (text.size() > static_cast<std::size_t>(TCPSocket::kMaxPublicKeyMessage)) return std::nullopt;
    CryptoPP::Integer modulus, exponent;
    std::size_t pos = 0;
    // The order of the tests matters: text[pos] is read only once pos is known to be inside, and
    // ++pos then steps over the blank. The final test refuses anything after the second full stop.
    if (!securesocket::readCanonicalNumber(text, pos, modulus) || pos == text.size() || text[pos] != ' ' ||
        !securesocket::readCanonicalNumber(text, ++pos, exponent) || pos != text.size())
        return std::nullopt;
    // BitCount counts from the highest set bit, so a modulus with its top bit clear is refused as
    // too short.
    if (modulus.BitCount() != securesocket::wire::kModulusBits) return std::nullopt;
    // Every key this protocol makes has exponent 17; a larger one only makes
    // each encryption under it dearer for the end that does it.
    if (exponent != CryptoPP::Integer(securesocket::wire::kPublicExponent)) return std::nullopt;
    CryptoPP::RSAFunction key;
    key.Initialize(modulus, exponent);
    return key;
}
