// SPDX-License-Identifier: MIT
// The key exchange: each end sends its public key as text in a plain frame,
// then its session key and IV wrapped with RSAES-OAEP (SHA-1) under the peer's
// public key, as one raw 128-byte block.
#include <cryptopp/filters.h>
#include <cryptopp/oaep.h>
#include <cryptopp/sha.h>

#include <cstring>
#include <optional>

#include "OaepDecryption.h"
#include "TCPSocket.h"
#include "WireFormat.h"

namespace {

using OaepEncryptor = CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA1, CryptoPP::P1363_MGF1>>::Encryptor;

namespace wire = securesocket::wire;

}  // namespace

bool TCPSocket::sendPublicKey() {
    try {
        sendPlain(wire::publicKeyText(publicKey));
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
    if (peerPublicKey.GetModulus().BitCount() != wire::kModulusBits)
        throw SocketException("TCP: Peer public key is not 1024 bits.");
    const std::string block = rsaEncrypt(wire::sessionKeyPlaintext(sendKey, sendIV));
    if (block.size() != wire::kSessionKeyBlockSize)
        throw SocketException("TCP: Could not encrypt session key.");
    writeExact(block.data(), static_cast<int>(block.size()));
}

void TCPSocket::receiveSessionKey() {
    std::string block(wire::kSessionKeyBlockSize, '\0');
    {
        // A peer that goes silent here must not hold the accept loop for good.
        ReadDeadline bounded(*this, kKeyExchangeTimeLimit);
        readExact(block.data(), static_cast<int>(block.size()));
    }
    const wire::SessionKey unwrapped = wire::sessionKeyFrom(rsaDecrypt(block));
    std::memcpy(receiveKey, unwrapped.key, sizeof receiveKey);
    std::memcpy(receiveIV, unwrapped.iv, sizeof receiveIV);
    peerSessionKeyBlock = std::move(block);
}

const CryptoPP::RSAFunction* TCPSocket::getPeerPublicKey() const { return &peerPublicKey; }

const std::string& TCPSocket::getPeerSessionKeyBlock() const { return peerSessionKeyBlock; }

std::string TCPSocket::rsaEncrypt(const std::string& plaintext) {
    std::string ciphertext;
    try {
        OaepEncryptor encryptor(peerPublicKey);
        CryptoPP::StringSource(
            plaintext, true,
            new CryptoPP::PK_EncryptorFilter(rng, encryptor, new CryptoPP::StringSink(ciphertext)));
    } catch (const CryptoPP::Exception&) {
        throw SocketException("TCP: Could not encrypt session key.");
    }
    return ciphertext;
}

std::string TCPSocket::rsaDecrypt(const std::string& ciphertext) {
    const CryptoPP::Integer asNumber(reinterpret_cast<const CryptoPP::byte*>(ciphertext.data()),
                                     ciphertext.size());
    if (asNumber >= privateKey.GetModulus()) throw SocketException("TCP: Could not decrypt session key.");
    // The key may have changed since it was converted: getPrivateKey hands
    // it out for writing.
    if (!libcryptoPrivateKey || !libcryptoPrivateKey->isCopyOf(privateKey))
        libcryptoPrivateKey = securesocket::OaepPrivateKey::of(privateKey);
    const std::optional<std::string> plaintext =
        libcryptoPrivateKey ? libcryptoPrivateKey->decrypt(asNumber)
                            : securesocket::oaepDecryptWithCryptopp(privateKey, rng, asNumber);
    if (!plaintext) throw SocketException("TCP: Could not decrypt session key.");
    return *plaintext;
}
