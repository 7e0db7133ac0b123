// The key exchange: each end sends its public key as text in a plain frame,
// then its session key and IV wrapped with RSAES-OAEP (SHA-1) under the peer's
// public key, as one raw 128-byte block.
#include <algorithm>
#include <cstring>
#include <optional>
#include <sstream>
#include <vector>

#include <cryptopp/filters.h>
#include <cryptopp/oaep.h>
#include <cryptopp/sha.h>

#include "Internal.h"
#include "Protocol.h"
#include "TCPSocket.h"

namespace {

using OaepEncryptor = CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA1, CryptoPP::P1363_MGF1>>::Encryptor;
using OaepDecryptor = CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA1, CryptoPP::P1363_MGF1>>::Decryptor;

// The block on the wire has a fixed size, so both moduli must be 1024 bits.
using protocol::kModulusBits;
using protocol::kSessionKeyBlockSize;
// sendKey, one blank, sendIV.
constexpr std::size_t kSessionKeyPlaintextSize = 2 * TCPSocket::kSessionKeySize + 1;
constexpr std::size_t kIVOffset = TCPSocket::kSessionKeySize + 1;

// The public-key text is the numbers as Integer's stream output writes them:
// decimal digits ending in a full stop. That output, and the matching input,
// convert one digit at a time; a key exchange does both for two keys, so the
// canonical text is converted here nineteen digits at a time instead.
static_assert(sizeof(CryptoPP::word) == 8, "nineteen decimal digits per 64-bit word");
constexpr int kDigitsPerWord = 19;
constexpr CryptoPP::word kPowersOfTen[kDigitsPerWord + 1] = {
    1ULL, 10ULL, 100ULL, 1000ULL, 10000ULL, 100000ULL, 1000000ULL, 10000000ULL, 100000000ULL,
    1000000000ULL, 10000000000ULL, 100000000000ULL, 1000000000000ULL, 10000000000000ULL,
    100000000000000ULL, 1000000000000000ULL, 10000000000000000ULL, 100000000000000000ULL,
    1000000000000000000ULL, 10000000000000000000ULL};

// Reads "<digits>." starting at pos, the first digit not 0, and moves pos past
// the full stop. False for anything else.
bool readCanonicalNumber(const std::string& text, std::size_t& pos, CryptoPP::Integer& value) {
    std::size_t end = pos;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == pos || text[pos] == '0' || end == text.size() || text[end] != '.') return false;
    value = CryptoPP::Integer::Zero();
    while (pos < end) {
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

namespace securesocket {

// What Integer's stream output writes for a positive number.
std::string decimalText(const CryptoPP::Integer& value) {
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
        CryptoPP::Integer::Divide(group, quotient, rest, kPowersOfTen[kDigitsPerWord]);
        groups.push_back(group);
        rest.swap(quotient);
    }
    std::string text = std::to_string(groups.back());
    for (auto group = groups.rbegin() + 1; group != groups.rend(); ++group) {
        const std::string digits = std::to_string(*group);
        text.append(kDigitsPerWord - digits.size(), '0');
        text += digits;
    }
    return text + ".";
}

}  // namespace securesocket

// Any other text, however a big-integer reader might take it, is refused: a
// second spelling of one key would be a second key to the fingerprints that
// both ends check, and no conforming peer sends one.
std::optional<CryptoPP::RSAFunction> parsePublicKeyMessage(const std::string& text) {
    if (text.size() > static_cast<std::size_t>(TCPSocket::kMaxPublicKeyMessage)) return std::nullopt;
    CryptoPP::Integer modulus, exponent;
    std::size_t pos = 0;
    if (!readCanonicalNumber(text, pos, modulus) || pos == text.size() || text[pos] != ' ' ||
        !readCanonicalNumber(text, ++pos, exponent) || pos != text.size())
        return std::nullopt;
    if (modulus.BitCount() != kModulusBits) return std::nullopt;
    CryptoPP::RSAFunction key;
    key.Initialize(modulus, exponent);
    return key;
}

bool TCPSocket::sendPublicKey() {
    // "<modulus>. <exponent>."
    const std::string text = securesocket::decimalText(publicKey.GetModulus()) + " " +
                             securesocket::decimalText(publicKey.GetPublicExponent());
    try {
        sendPlain(text);
        return true;
    } catch (const SocketException&) {
        return false;
    }
}

bool TCPSocket::receivePublicKey() {
    std::string text;
    try {
        // The whole frame, not each wait, within the bound: a peer that drips
        // its bytes cannot stretch the step.
        ReadDeadline bounded(*this, kKeyExchangeTimeLimit);
        receivePlain(text, kMaxPublicKeyMessage);
    } catch (const SocketException&) {
        return false;
    }
    try {
        std::optional<CryptoPP::RSAFunction> key = parsePublicKeyMessage(text);
        if (!key) return false;
        peerPublicKey = *key;
        return peerPublicKey.Validate(rng, 1);
    } catch (...) {
        // Whatever the text holds, a key that cannot even be read is refused.
        return false;
    }
}

void TCPSocket::sendSessionKey() {
    // A key of another size would give a block of another size; refuse it
    // before a single byte goes out.
    if (peerPublicKey.GetModulus().BitCount() != kModulusBits)
        throw SocketException("TCP: Peer public key is not 1024 bits.");
    std::string plaintext(reinterpret_cast<const char*>(sendKey), sizeof sendKey);
    plaintext += ' ';
    plaintext.append(reinterpret_cast<const char*>(sendIV), sizeof sendIV);
    const std::string block = rsaEncrypt(plaintext);
    if (block.size() != kSessionKeyBlockSize) throw SocketException("TCP: Could not encrypt session key.");
    writeExact(block.data(), kSessionKeyBlockSize);
}

void TCPSocket::receiveSessionKey() {
    char block[kSessionKeyBlockSize];
    {
        // A peer that goes silent here must not hold the accept loop for good.
        ReadDeadline bounded(*this, kKeyExchangeTimeLimit);
        readExact(block, kSessionKeyBlockSize);
    }
    const std::string plaintext = rsaDecrypt(std::string(block, sizeof block));
    if (plaintext.size() < kSessionKeyPlaintextSize) throw SocketException("TCP: Invalid session key block.");
    std::memcpy(receiveKey, plaintext.data(), sizeof receiveKey);
    std::memcpy(receiveIV, plaintext.data() + kIVOffset, sizeof receiveIV);
    peerSessionKeyBlock.assign(block, sizeof block);
}

const CryptoPP::RSAFunction* TCPSocket::getPeerPublicKey() const { return &peerPublicKey; }

const std::string& TCPSocket::getPeerSessionKeyBlock() const { return peerSessionKeyBlock; }

std::string TCPSocket::rsaEncrypt(const std::string& plaintext) {
    std::string ciphertext;
    try {
        OaepEncryptor encryptor(peerPublicKey);
        CryptoPP::StringSource(plaintext, true,
                               new CryptoPP::PK_EncryptorFilter(rng, encryptor, new CryptoPP::StringSink(ciphertext)));
    } catch (const CryptoPP::Exception&) {
        throw SocketException("TCP: Could not encrypt session key.");
    }
    return ciphertext;
}

std::string TCPSocket::rsaDecrypt(const std::string& ciphertext) {
    const CryptoPP::Integer asNumber(reinterpret_cast<const CryptoPP::byte*>(ciphertext.data()), ciphertext.size());
    if (asNumber >= privateKey.GetModulus()) throw SocketException("TCP: Could not decrypt session key.");
    std::string plaintext;
    try {
        OaepDecryptor decryptor(privateKey);
        CryptoPP::StringSource(ciphertext, true,
                               new CryptoPP::PK_DecryptorFilter(rng, decryptor, new CryptoPP::StringSink(plaintext)));
    } catch (const CryptoPP::Exception&) {
        throw SocketException("TCP: Could not decrypt session key.");
    }
    return plaintext;
}
