// The key exchange: each end sends its public key as text in a plain frame,
// then its session key and IV wrapped with RSAES-OAEP (SHA-1) under the peer's
// public key, as one raw 128-byte block.
#include <cstring>
#include <sstream>

#include <cryptopp/filters.h>
#include <cryptopp/oaep.h>
#include <cryptopp/sha.h>

#include "Internal.h"
#include "TCPSocket.h"

namespace {

using OaepEncryptor = CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA1, CryptoPP::P1363_MGF1>>::Encryptor;
using OaepDecryptor = CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA1, CryptoPP::P1363_MGF1>>::Decryptor;

// The block on the wire has a fixed size, so both moduli must be 1024 bits.
constexpr unsigned int kModulusBits = 1024;
constexpr int kSessionKeyBlockSize = 128;
// sendKey, one blank, sendIV.
constexpr std::size_t kSessionKeyPlaintextSize = 2 * TCPSocket::kSessionKeySize + 1;
constexpr std::size_t kIVOffset = TCPSocket::kSessionKeySize + 1;

}  // namespace

bool TCPSocket::sendPublicKey() {
    std::ostringstream text;
    // Integer's stream output ends each number with a full stop: "n. 17."
    text << publicKey.GetModulus() << " " << publicKey.GetPublicExponent();
    try {
        sendPlain(text.str());
        return true;
    } catch (const SocketException&) {
        return false;
    }
}

bool TCPSocket::receivePublicKey() {
    std::string text;
    try {
        securesocket::ReceiveTimeout bounded(sock, securesocket::kKeyExchangeTimeoutSeconds);
        receivePlain(text);
    } catch (const SocketException&) {
        return false;
    }
    try {
        std::istringstream in(text);
        CryptoPP::Integer modulus, exponent;
        in >> modulus >> exponent;
        peerPublicKey.Initialize(modulus, exponent);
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
        securesocket::ReceiveTimeout bounded(sock, securesocket::kKeyExchangeTimeoutSeconds);
        readExact(block, kSessionKeyBlockSize);
    }
    const std::string plaintext = rsaDecrypt(std::string(block, sizeof block));
    if (plaintext.size() < kSessionKeyPlaintextSize) throw SocketException("TCP: Invalid session key block.");
    std::memcpy(receiveKey, plaintext.data(), sizeof receiveKey);
    std::memcpy(receiveIV, plaintext.data() + kIVOffset, sizeof receiveIV);
}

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
