// SPDX-License-Identifier: MIT
// The façade's four steps of the key exchange, each on its own: each end
// sends its public key as text in a plain frame, then its session key and IV
// wrapped with RSAES-OAEP (SHA-1) under the peer's public key, as one raw
// 128-byte block. KeyExchangeRoles.cpp runs a whole exchange through the
// handshake machines instead.
#include <cryptopp/rsa.h>

#include <cstring>
#include <optional>

#include "Failure.h"
#include "Internal.h"
#include "KeyPair.h"
#include "RandomSource.h"
#include "ServerHandshake.h"
#include "SocketParts.h"
#include "TCPSocket.h"
#include "WireFormat.h"

namespace {

namespace wire = securesocket::wire;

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
        throw Failure("TCP: Peer public key is not 1024 bits.");
    std::string block = oaepEncrypt(peerKey, rng, wire::sessionKeyPlaintext(key, iv));
    if (block.size() != wire::kSessionKeyBlockSize) throw Failure("TCP: Could not encrypt session key.");
    return block;
}

const char* const kPeerKeyRefused =
    "the peer's public key is not a 1024-bit key in the protocol's form, or fails the key check";

Failure peerKeyRefused() { return Failure("TCP: Peer public key refused.", kPeerKeyRefused); }

}  // namespace securesocket

bool TCPSocket::sendPublicKey() {
    try {
        const std::string& frame = parts->keys().publicKeyFrame();
        writeExact(frame.data(), static_cast<int>(frame.size()));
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
    std::optional<CryptoPP::RSAFunction> key =
        securesocket::acceptedPeerKey(text, securesocket::atBoundary(securesocket::threadRandom));
    if (!key) {
        securesocket::peerKeyRefused().report();
        return false;
    }
    parts->peerPublicKey = *key;
    return true;
}

void TCPSocket::sendSessionKey() {
    const wire::SessionKey& own = parts->channel.keys().send;
    const std::string block = securesocket::atBoundary([&] {
        return securesocket::wrapSessionKey(parts->peerPublicKey, securesocket::threadRandom(), own.key,
                                            own.iv);
    });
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
    const wire::SessionKey peer =
        securesocket::atBoundary([&] { return parts->keys().unwrap(block, securesocket::threadRandom()); });
    adoptPeerSessionKey(peer.key, peer.iv, block);
}

bool TCPSocket::keysExchanged() const { return parts->sendingHalfSet && parts->receivingHalfSet; }

void TCPSocket::noteSessionKeySent() { parts->sendingHalfSet = true; }

const CryptoPP::RSAFunction* TCPSocket::getPeerPublicKey() const { return &parts->peerPublicKey; }

const std::string& TCPSocket::getPeerSessionKeyBlock() const { return parts->peerSessionKeyBlock; }

void TCPSocket::adoptPeerPublicKey(const CryptoPP::RSAFunction& key) { parts->peerPublicKey = key; }

void TCPSocket::adoptPeerSessionKey(const unsigned char* key, const unsigned char* iv,
                                    const std::string& block) {
    wire::SessionKey& peer = parts->channel.keys().receive;
    std::memcpy(peer.key, key, sizeof peer.key);
    std::memcpy(peer.iv, iv, sizeof peer.iv);
    parts->peerSessionKeyBlock = block;
    parts->receivingHalfSet = true;
}
