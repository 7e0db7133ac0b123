// SPDX-License-Identifier: MIT
// The key exchange: each end sends its public key as text in a plain frame,
// then its session key and IV wrapped with RSAES-OAEP (SHA-1) under the peer's
// public key, as one raw 128-byte block.
#include <cryptopp/filters.h>
#include <cryptopp/oaep.h>
#include <cryptopp/sha.h>

#include <cstring>
#include <optional>

#include "Internal.h"
#include "OaepDecryption.h"
#include "ServerHandshake.h"
#include "TCPSocket.h"
#include "WireFormat.h"

namespace {

using OaepEncryptor = CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA1, CryptoPP::P1363_MGF1>>::Encryptor;

namespace wire = securesocket::wire;

std::string oaepEncrypt(const CryptoPP::RSAFunction& key, CryptoPP::RandomNumberGenerator& rng,
                        const std::string& plaintext) {
    std::string ciphertext;
    securesocket::makeOaepPaddingOnce();
    try {
        OaepEncryptor encryptor(key);
        CryptoPP::StringSource(
            plaintext, true,
            new CryptoPP::PK_EncryptorFilter(rng, encryptor, new CryptoPP::StringSink(ciphertext)));
    } catch (const CryptoPP::Exception&) {
        throw SocketException("TCP: Could not encrypt session key.");
    }
    return ciphertext;
}

// The private-key operation on a block: through libcrypto's copy of key,
// made once and kept in converted, or through Crypto++ for a key libcrypto
// cannot take.
std::string oaepDecrypt(const CryptoPP::InvertibleRSAFunction& key, CryptoPP::RandomNumberGenerator& rng,
                        const std::string& ciphertext,
                        std::shared_ptr<const securesocket::OaepPrivateKey>& converted) {
    const CryptoPP::Integer asNumber(reinterpret_cast<const CryptoPP::byte*>(ciphertext.data()),
                                     ciphertext.size());
    if (asNumber >= key.GetModulus()) throw SocketException("TCP: Could not decrypt session key.");
    // The key may have changed since it was converted: getPrivateKey hands
    // it out for writing.
    if (!converted || !converted->isCopyOf(key)) converted = securesocket::OaepPrivateKey::of(key);
    const std::optional<std::string> plaintext =
        converted ? converted->decrypt(asNumber) : securesocket::oaepDecryptWithCryptopp(key, rng, asNumber);
    if (!plaintext) throw SocketException("TCP: Could not decrypt session key.");
    return *plaintext;
}

}  // namespace

namespace securesocket {

std::optional<CryptoPP::RSAFunction> acceptedPeerKey(const std::string& text,
                                                     CryptoPP::RandomNumberGenerator& rng) {
    try {
        std::optional<CryptoPP::RSAFunction> key = parsePublicKeyMessage(text);
        if (key && key->Validate(rng, 1)) return key;
    } catch (...) {
        // Whatever the text holds, a key that cannot even be read is refused.
    }
    return std::nullopt;
}

std::string wrapSessionKey(const CryptoPP::RSAFunction& peerKey, CryptoPP::RandomNumberGenerator& rng,
                           const unsigned char key[wire::kSessionKeySize],
                           const unsigned char iv[wire::kSessionKeySize]) {
    // A key of another size would give a block of another size; refuse it
    // before a single byte goes out.
    if (peerKey.GetModulus().BitCount() != wire::kModulusBits)
        throw SocketException("TCP: Peer public key is not 1024 bits.");
    std::string block = oaepEncrypt(peerKey, rng, wire::sessionKeyPlaintext(key, iv));
    if (block.size() != wire::kSessionKeyBlockSize)
        throw SocketException("TCP: Could not encrypt session key.");
    return block;
}

wire::SessionKey unwrapSessionKeyBlock(const CryptoPP::InvertibleRSAFunction& privateKey,
                                       CryptoPP::RandomNumberGenerator& rng, const std::string& block) {
    // The process's one copy of the key, found afresh on every call, so that
    // any thread may make it.
    std::shared_ptr<const OaepPrivateKey> converted;
    return wire::sessionKeyFrom(oaepDecrypt(privateKey, rng, block, converted));
}

}  // namespace securesocket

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
    std::optional<CryptoPP::RSAFunction> key = securesocket::acceptedPeerKey(text, rng);
    if (!key) {
        securesocket::noteFailureReason(
            "the peer's public key is not a 1024-bit key in the protocol's form, or fails the key check");
        return false;
    }
    peerPublicKey = *key;
    return true;
}

void TCPSocket::sendSessionKey() {
    const std::string block = securesocket::wrapSessionKey(peerPublicKey, rng, sendKey, sendIV);
    writeExact(block.data(), static_cast<int>(block.size()));
    noteSessionKeySent();
}

void TCPSocket::receiveSessionKey() {
    std::string block(wire::kSessionKeyBlockSize, '\0');
    {
        // A peer that goes silent here must not hold the accept loop for good.
        ReadDeadline bounded(*this, kKeyExchangeTimeLimit);
        readExact(block.data(), static_cast<int>(block.size()));
    }
    unsigned char key[kSessionKeySize];
    unsigned char iv[kSessionKeySize];
    unwrapSessionKeyBlock(block, key, iv);
    adoptPeerSessionKey(key, iv, block);
}

void TCPSocket::unwrapSessionKeyBlock(const std::string& block, unsigned char key[kSessionKeySize],
                                      unsigned char iv[kSessionKeySize]) {
    const wire::SessionKey unwrapped = wire::sessionKeyFrom(rsaDecrypt(block));
    std::memcpy(key, unwrapped.key, kSessionKeySize);
    std::memcpy(iv, unwrapped.iv, kSessionKeySize);
}

bool TCPSocket::keysExchanged() const { return sendingHalfSet && receivingHalfSet; }

void TCPSocket::noteSessionKeySent() { sendingHalfSet = true; }

void TCPSocket::requireKeyExchange(bool receiving) const {
    const bool mayUseKeys = keysExchanged() || (!receiving && sendKeysAdopted);
    if (!mayUseKeys) throw SocketException("TCP: No key exchange on this connection");
}

const CryptoPP::RSAFunction* TCPSocket::getPeerPublicKey() const { return &peerPublicKey; }

const std::string& TCPSocket::getPeerSessionKeyBlock() const { return peerSessionKeyBlock; }

std::string TCPSocket::rsaEncrypt(const std::string& plaintext) {
    return oaepEncrypt(peerPublicKey, rng, plaintext);
}

std::string TCPSocket::rsaDecrypt(const std::string& ciphertext) {
    return oaepDecrypt(privateKey, rng, ciphertext, libcryptoPrivateKey);
}

void TCPSocket::adoptPeerPublicKey(const CryptoPP::RSAFunction& key) { peerPublicKey = key; }

void TCPSocket::adoptPeerSessionKey(const unsigned char* key, const unsigned char* iv,
                                    const std::string& block) {
    std::memcpy(receiveKey, key, sizeof receiveKey);
    std::memcpy(receiveIV, iv, sizeof receiveIV);
    peerSessionKeyBlock = block;
    receivingHalfSet = true;
}
