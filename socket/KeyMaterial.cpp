// SPDX-License-Identifier: MIT
// The long-term RSA key pair, its two DER key files, and the session key.
#include <cryptopp/files.h>
#include <cryptopp/integer.h>
#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "Failure.h"
#include "Internal.h"
#include "KeyPair.h"
#include "KeyPairCheck.h"
#include "KeyPairFiles.h"
#include "PosixFiles.h"
#include "RandomSource.h"
#include "SocketParts.h"
#include "TCPSocket.h"
#include "WireFormat.h"

namespace {

namespace keyfiles = securesocket::keyfiles;
using securesocket::KeyPair;
using securesocket::files::StagedFile;
using securesocket::wire::kModulusBits;
using securesocket::wire::kPublicExponent;

void loadKeyFrom(const std::string& bytes, CryptoPP::CryptoMaterial& key) {
    CryptoPP::ByteQueue queue;
    queue.Put(reinterpret_cast<const CryptoPP::byte*>(bytes.data()), bytes.size());
    queue.MessageEnd();
    key.Load(queue);
}

// Carries errno as it is when it is made, right after the call that failed.
securesocket::Failure keyFileWriteFailure(const std::string& path) {
    const int error = errno;
    return securesocket::Failure::system("TCP: Could not write key file " + path, error);
}

bool isPrivateKey(const CryptoPP::CryptoMaterial& key) {
    return dynamic_cast<const CryptoPP::PrivateKey*>(&key) != nullptr;
}

// The RSA pair's rules for its files; the rest is every pair's. A pair it
// generates is kept, so that the keys just made are not read back.
class RsaPair : public keyfiles::KeyPairKind {
public:
    explicit RsaPair(CryptoPP::RandomNumberGenerator& rng) : rng(rng) {}

    std::string privateKeyProblem(const std::string& path, const std::string& der) override {
        CryptoPP::InvertibleRSAFunction privateKey;
        try {
            loadKeyFrom(der, privateKey);
        } catch (const CryptoPP::Exception&) {
            return path + " is not a private key";
        }
        // The session-key blocks of the key exchange are 128 bytes.
        const unsigned int bits = privateKey.GetModulus().BitCount();
        if (bits != kModulusBits)
            return "the modulus has " + std::to_string(bits) + " bits, not " + std::to_string(kModulusBits);
        // Peers refuse a key with any other exponent.
        if (privateKey.GetPublicExponent() != CryptoPP::Integer(kPublicExponent))
            return "the public exponent is " + CryptoPP::IntToString(privateKey.GetPublicExponent(), 10) +
                   ", not " + std::to_string(kPublicExponent);
        if (!privateKey.Validate(rng, 1)) return "the private key fails the key check";
        return "";
    }
    bool readsAsPublicKey(const std::string& der) override {
        CryptoPP::RSAFunction publicKey;
        try {
            loadKeyFrom(der, publicKey);
        } catch (const CryptoPP::Exception&) {
            return false;
        }
        return true;
    }
    std::string pairProblem(const std::string& publicDer, const std::string& privateDer) override {
        const Keys keys = keysIn({privateDer, publicDer});
        if (keys.publicKey.GetModulus() != keys.privateKey.GetModulus() ||
            keys.publicKey.GetPublicExponent() != keys.privateKey.GetPublicExponent())
            return "the public key is not the private key's own";
        if (!keys.publicKey.Validate(rng, 1)) return "the public key fails the key check";
        return "";
    }
    std::string publicKeyOf(const std::string& privateDer) override {
        CryptoPP::InvertibleRSAFunction privateKey;
        loadKeyFrom(privateDer, privateKey);
        CryptoPP::RSAFunction publicKey;
        publicKey.Initialize(privateKey.GetModulus(), privateKey.GetPublicExponent());
        return securesocket::keyDer(publicKey);
    }
    keyfiles::PairDer generate() override {
        made = KeyPair::generate(rng);
        return {securesocket::keyDer(made->privateKey()), securesocket::keyDer(made->publicKey())};
    }

    // The pair in der, which loadOrCreatePair gave back.
    std::shared_ptr<const KeyPair> pairOf(const keyfiles::PairDer& der) const {
        if (made) return made;
        const Keys keys = keysIn(der);
        return KeyPair::of(keys.publicKey, keys.privateKey);
    }

private:
    struct Keys {
        CryptoPP::RSAFunction publicKey;
        CryptoPP::InvertibleRSAFunction privateKey;
    };
    // Only for bytes that have already read as keys.
    static Keys keysIn(const keyfiles::PairDer& der) {
        Keys keys;
        loadKeyFrom(der.publicKey, keys.publicKey);
        loadKeyFrom(der.privateKey, keys.privateKey);
        return keys;
    }

    CryptoPP::RandomNumberGenerator& rng;
    std::shared_ptr<const KeyPair> made;
};

}  // namespace

void TCPSocket::initKeys(const std::string& publicKeyPath, const std::string& privateKeyPath) {
    initKeys(publicKeyPath, privateKeyPath, [](const std::string&) {});
}

void TCPSocket::initKeys(const std::string& publicKeyPath, const std::string& privateKeyPath,
                         const KeyNotice& notice) {
    securesocket::atBoundary([&] {
        RsaPair kind(securesocket::threadRandom());
        const keyfiles::PairDer der = keyfiles::loadOrCreatePair(publicKeyPath, privateKeyPath, kind, notice);
        parts->setKeys(kind.pairOf(der));
    });
    generateSessionKey();
}

void securesocket::checkKeyPairFiles(const std::string& publicKeyPath, const std::string& privateKeyPath,
                                     const KeyPairReport& report) {
    CryptoPP::AutoSeededRandomPool rng;
    RsaPair kind(rng);
    atBoundary([&] { keyfiles::checkPair(publicKeyPath, privateKeyPath, kind, report); });
}

void TCPSocket::generateKeyPair() {
    parts->setKeys(securesocket::atBoundary([] { return KeyPair::generate(securesocket::threadRandom()); }));
}

void TCPSocket::generateSessionKey() {
    CryptoPP::RandomNumberGenerator& rng = securesocket::atBoundary(securesocket::threadRandom);
    securesocket::wire::SessionKey& own = parts->channel.keys().send;
    rng.GenerateBlock(own.key, sizeof own.key);
    rng.GenerateBlock(own.iv, sizeof own.iv);
}

void TCPSocket::loadKey(const std::string& path, CryptoPP::CryptoMaterial* key) {
    securesocket::atBoundary([&] {
        try {
            CryptoPP::ByteQueue queue;
            CryptoPP::FileSource file(path.c_str(), true);
            file.TransferTo(queue);
            queue.MessageEnd();
            key->Load(queue);
        } catch (const CryptoPP::Exception&) {
            throw securesocket::Failure("TCP: Could not read key file " + path);
        }
    });
}

void TCPSocket::saveKey(const std::string& path, const CryptoPP::CryptoMaterial* key) {
    securesocket::atBoundary([&] {
        StagedFile file(path, isPrivateKey(*key));
        if (!file.write(securesocket::keyDer(*key)) || !file.commit()) throw keyFileWriteFailure(path);
    });
}

// The pair is shared with every object given the same numbers, never copied.
void TCPSocket::adoptKeys(const CryptoPP::RSAFunction* publicKeyToCopy,
                          const CryptoPP::InvertibleRSAFunction* privateKeyToCopy,
                          const unsigned char* sessionKey, const unsigned char* sessionIV) {
    parts->setKeys(KeyPair::of(*publicKeyToCopy, *privateKeyToCopy));
    securesocket::wire::SessionKey& own = parts->channel.keys().send;
    std::memcpy(own.iv, sessionIV, sizeof own.iv);
    std::memcpy(own.key, sessionKey, sizeof own.key);
    parts->sendingHalfSet = true;
    parts->sendKeysAdopted = true;
}

std::string securesocket::keyDer(const CryptoPP::CryptoMaterial& key) {
    CryptoPP::ByteQueue queue;
    key.Save(queue);
    std::string der(static_cast<std::size_t>(queue.MaxRetrievable()), '\0');
    queue.Get(reinterpret_cast<CryptoPP::byte*>(der.data()), der.size());
    return der;
}

bool securesocket::samePrivateKey(const CryptoPP::InvertibleRSAFunction& a,
                                  const CryptoPP::InvertibleRSAFunction& b) {
    return a.GetModulus() == b.GetModulus() && a.GetPublicExponent() == b.GetPublicExponent() &&
           a.GetPrivateExponent() == b.GetPrivateExponent() && a.GetPrime1() == b.GetPrime1() &&
           a.GetPrime2() == b.GetPrime2() &&
           a.GetModPrime1PrivateExponent() == b.GetModPrime1PrivateExponent() &&
           a.GetModPrime2PrivateExponent() == b.GetModPrime2PrivateExponent() &&
           a.GetMultiplicativeInverseOfPrime2ModPrime1() == b.GetMultiplicativeInverseOfPrime2ModPrime1();
}

CryptoPP::InvertibleRSAFunction* TCPSocket::getPrivateKey() { return &parts->privateKeyForWriting(); }
CryptoPP::RSAFunction* TCPSocket::getPublicKey() { return &parts->publicKeyForWriting(); }
unsigned char* TCPSocket::getSessionKey() { return parts->channel.keys().send.key; }
unsigned char* TCPSocket::getSessionIV() { return parts->channel.keys().send.iv; }

namespace securesocket {

const KeyPair& SocketParts::keys() {
    if (publicKeyOut || privateKeyOut) {
        const CryptoPP::RSAFunction& publicKey = publicKeyOut ? *publicKeyOut : pair->publicKey();
        const CryptoPP::InvertibleRSAFunction& privateKey =
            privateKeyOut ? *privateKeyOut : pair->privateKey();
        if (!pair->holds(publicKey, privateKey)) pair = KeyPair::of(publicKey, privateKey);
    }
    return *pair;
}

void SocketParts::setKeys(std::shared_ptr<const KeyPair> keys) {
    pair = std::move(keys);
    if (publicKeyOut) *publicKeyOut = pair->publicKey();
    if (privateKeyOut) *privateKeyOut = pair->privateKey();
}

void SocketParts::takeSplit(HandshakeSplit split) {
    channel.keys() = split.keys;
    peerPublicKey = std::move(split.peerPublicKey);
    peerSessionKeyBlock = std::move(split.peerBlock);
    sendingHalfSet = true;
    receivingHalfSet = true;
}

CryptoPP::RSAFunction& SocketParts::publicKeyForWriting() {
    const std::lock_guard<std::mutex> lock(handingOut);
    if (!publicKeyOut) publicKeyOut = std::make_unique<CryptoPP::RSAFunction>(keys().publicKey());
    return *publicKeyOut;
}

CryptoPP::InvertibleRSAFunction& SocketParts::privateKeyForWriting() {
    const std::lock_guard<std::mutex> lock(handingOut);
    if (!privateKeyOut)
        privateKeyOut = std::make_unique<CryptoPP::InvertibleRSAFunction>(keys().privateKey());
    return *privateKeyOut;
}

}  // namespace securesocket
