// SPDX-License-Identifier: MIT
// The long-term RSA key pair, its two DER key files, and the session key.
#include <cryptopp/files.h>
#include <cryptopp/integer.h>
#include <cryptopp/osrng.h>
#include <cryptopp/queue.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "Failure.h"
#include "FailureReason.h"
#include "Internal.h"
#include "KeyPair.h"
#include "KeyPairCheck.h"
#include "PosixFiles.h"
#include "RandomSource.h"
#include "SocketParts.h"
#include "TCPSocket.h"
#include "WireFormat.h"

namespace {

using securesocket::KeyPair;
using securesocket::files::DescriptorScope;
using securesocket::files::exists;
using securesocket::files::Keep;
using securesocket::files::LockableFile;
using securesocket::files::LockResult;
using securesocket::files::StagedFile;
using securesocket::wire::kModulusBits;
using securesocket::wire::kPublicExponent;

// A program that holds the pair's lock longer than this is stuck; waiting
// for it would hold up this start for good.
constexpr std::chrono::seconds kPairLockBound{10};

// A key file's bytes. Only a file that is not there is missing: one that is
// there but cannot be opened or read (no permission, no descriptor left, an
// I/O error, a link to nothing) is a failure of its own, never taken for a
// missing one, since a new pair would then replace a good one.
enum class KeyFileState { missing, read };

// What is done about the mode of a key file as it is read: a start makes it
// safe, a check only looks.
using ModeHandling = std::function<void(int fd, Keep kept, const std::string& file)>;

// Carries errno as it is when it is made, right after the call that failed.
SocketException keyFileReadFailure(const std::string& path) {
    const int error = errno;
    return SocketException("TCP: Could not read key file " + path + ": " + systemErrorText(error));
}

// The file's own name in the lines about its mode.
std::string keyFileName(const std::string& path, Keep kept) {
    return (kept == Keep::secret ? "Private key file " : "Public key file ") + path;
}

KeyFileState readKeyFile(const std::string& path, Keep kept, const ModeHandling& handleMode,
                         std::string& bytes) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return KeyFileState::missing;
    const DescriptorScope file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) throw keyFileReadFailure(path);
    // Checked on the descriptor the key is read from, before it is read.
    handleMode(file.get(), kept, keyFileName(path, kept));
    if (!securesocket::files::readFrom(file.get(), 0, static_cast<std::size_t>(-1), bytes))
        throw keyFileReadFailure(path);
    return KeyFileState::read;
}

void loadKeyFrom(const std::string& bytes, CryptoPP::CryptoMaterial& key) {
    CryptoPP::ByteQueue queue;
    queue.Put(reinterpret_cast<const CryptoPP::byte*>(bytes.data()), bytes.size());
    queue.MessageEnd();
    key.Load(queue);
}

// Held while a pair is loaded, checked and, if need be, replaced: a second
// program starting in the same directory waits, then loads the pair the
// first one wrote. The lock file stays; removing it would let a waiter lock a
// file that is no longer the one others open.
class PairLock {
public:
    PairLock(const std::string& privateKeyPath, const TCPSocket::KeyNotice& notice)
        : path(privateKeyPath + ".lock"), file(path, 0, 0600, Keep::unchanged) {
        // Without a lock file (a directory that cannot be written) nothing can
        // be replaced either; loading goes ahead unlocked.
        if (!file.isOpen()) return;
        securesocket::files::requireSafeMode(file.mode(), "Lock file " + path, notice);
        // Exclusive even on another user's lock file, opened for reading only.
        file.lock(LOCK_EX, kPairLockBound);
        if (file.lockResult() == LockResult::busy)
            throw SocketException("TCP: Could not lock the key pair: " + path +
                                  " is held by another program");
        if (file.lockResult() == LockResult::abandoned)
            throw SocketException("TCP: Stopped waiting for the key pair lock " + path);
    }
    PairLock(const PairLock&) = delete;
    PairLock& operator=(const PairLock&) = delete;

    bool held() const { return file.held(); }

private:
    std::string path;
    LockableFile file;
};

// Carries errno as it is when it is made, right after the call that failed.
SocketException keyFileWriteFailure(const std::string& path) {
    const int error = errno;
    return systemFailure("TCP: Could not write key file " + path, error);
}

// Why the private key read from bytes cannot be used, or empty when it can.
std::string privateKeyProblem(const std::string& path, const std::string& bytes,
                              CryptoPP::InvertibleRSAFunction& privateKey,
                              CryptoPP::RandomNumberGenerator& rng) {
    try {
        loadKeyFrom(bytes, privateKey);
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

// Why the stored pair cannot be used, or empty when it can. Fills both keys.
// A lone private key that is usable gives its public key back (restored is
// then set); a file that is there but cannot be read throws.
std::string storedPairProblem(const std::string& publicKeyPath, const std::string& privateKeyPath,
                              const ModeHandling& handleMode, CryptoPP::RSAFunction& publicKey,
                              CryptoPP::InvertibleRSAFunction& privateKey,
                              CryptoPP::RandomNumberGenerator& rng, bool& restored) {
    std::string publicBytes, privateBytes;
    const KeyFileState publicState = readKeyFile(publicKeyPath, Keep::unchanged, handleMode, publicBytes);
    if (readKeyFile(privateKeyPath, Keep::secret, handleMode, privateBytes) == KeyFileState::missing)
        return privateKeyPath + " is missing";
    const std::string problem = privateKeyProblem(privateKeyPath, privateBytes, privateKey, rng);
    if (publicState == KeyFileState::missing) {
        if (problem.empty()) {
            publicKey.Initialize(privateKey.GetModulus(), privateKey.GetPublicExponent());
            restored = true;
        }
        return problem;
    }
    try {
        loadKeyFrom(publicBytes, publicKey);
    } catch (const CryptoPP::Exception&) {
        return publicKeyPath + " is not a public key";
    }
    if (!problem.empty()) return problem;
    if (publicKey.GetModulus() != privateKey.GetModulus() ||
        publicKey.GetPublicExponent() != privateKey.GetPublicExponent())
        return "the public key is not the private key's own";
    if (!publicKey.Validate(rng, 1)) return "the public key fails the key check";
    return "";
}

std::string utcStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

// A suffix that neither file of the pair has been set aside under yet.
std::string freeUnusableSuffix(const std::vector<std::string>& paths) {
    const std::string stamp = ".unusable-" + utcStamp();
    for (int n = 1;; ++n) {
        const std::string suffix = n == 1 ? stamp : stamp + "-" + std::to_string(n);
        bool taken = false;
        for (const std::string& path : paths) taken = taken || exists(path + suffix);
        if (!taken) return suffix;
    }
}

// Moves the files of an unusable pair out of the way, never deleting them:
// they may be the only copy of a key someone still needs. One line says why.
void setAsideUnusablePair(const std::string& publicKeyPath, const std::string& privateKeyPath,
                          const std::string& problem, const TCPSocket::KeyNotice& notice) {
    std::vector<std::string> present;
    for (const std::string& path : {privateKeyPath, publicKeyPath})
        if (exists(path)) present.push_back(path);
    if (present.empty()) return;  // a first start
    const std::string suffix = freeUnusableSuffix(present);
    std::string moved;
    for (const std::string& path : present) {
        if (::rename(path.c_str(), (path + suffix).c_str()) != 0) {
            const int error = errno;
            throw systemFailure("TCP: Could not set aside key file " + path, error);
        }
        moved += (moved.empty() ? "" : " and ") + path + suffix;
    }
    securesocket::files::syncDirectory(securesocket::files::directoryOf(privateKeyPath));
    notice("TCP: Stored key pair not usable (" + problem + "); set aside as " + moved);
}

std::string encodeKey(const CryptoPP::CryptoMaterial& key) {
    CryptoPP::ByteQueue queue;
    key.Save(queue);
    std::string der(static_cast<std::size_t>(queue.MaxRetrievable()), '\0');
    queue.Get(reinterpret_cast<CryptoPP::byte*>(der.data()), der.size());
    return der;
}

bool isPrivateKey(const CryptoPP::CryptoMaterial& key) {
    return dynamic_cast<const CryptoPP::PrivateKey*>(&key) != nullptr;
}

}  // namespace

void TCPSocket::initKeys(const std::string& publicKeyPath, const std::string& privateKeyPath) {
    initKeys(publicKeyPath, privateKeyPath, [](const std::string&) {});
}

void TCPSocket::initKeys(const std::string& publicKeyPath, const std::string& privateKeyPath,
                         const KeyNotice& notice) {
    CryptoPP::RandomNumberGenerator& rng = securesocket::atBoundary(securesocket::threadRandom);
    PairLock lock(privateKeyPath, notice);
    if (lock.held()) {
        securesocket::files::removeLeftoverTemporaries(privateKeyPath);
        securesocket::files::removeLeftoverTemporaries(publicKeyPath);
    }
    CryptoPP::RSAFunction publicKey;
    CryptoPP::InvertibleRSAFunction privateKey;
    bool restored = false;
    const ModeHandling makeSafe = [&notice](int fd, Keep kept, const std::string& file) {
        securesocket::files::requireSafeMode(fd, kept, file, notice);
    };
    const std::string problem =
        storedPairProblem(publicKeyPath, privateKeyPath, makeSafe, publicKey, privateKey, rng, restored);
    if (restored) {
        saveKey(publicKeyPath, &publicKey);
        notice("TCP: Public key file " + publicKeyPath + " was missing; written again from " +
               privateKeyPath);
    } else if (!problem.empty()) {
        setAsideUnusablePair(publicKeyPath, privateKeyPath, problem, notice);
        const std::shared_ptr<const KeyPair> made =
            securesocket::atBoundary([&] { return KeyPair::generate(rng); });
        // Both files are complete on disk before either is renamed into place,
        // the private key first: a start interrupted between the two renames
        // leaves a lone private key file, which the next start completes.
        StagedFile privateFile(privateKeyPath, true);
        StagedFile publicFile(publicKeyPath, false);
        if (!privateFile.write(encodeKey(made->privateKey()))) throw keyFileWriteFailure(privateKeyPath);
        if (!publicFile.write(encodeKey(made->publicKey()))) throw keyFileWriteFailure(publicKeyPath);
        if (!privateFile.commit()) throw keyFileWriteFailure(privateKeyPath);
        if (!publicFile.commit()) throw keyFileWriteFailure(publicKeyPath);
        parts->setKeys(made);
        generateSessionKey();
        return;
    }
    parts->setKeys(KeyPair::of(publicKey, privateKey));
    generateSessionKey();
}

void securesocket::checkKeyPairFiles(const std::string& publicKeyPath, const std::string& privateKeyPath,
                                     const KeyPairReport& report) {
    const ModeHandling lookOnly = [&report](int fd, Keep kept, const std::string& file) {
        const securesocket::files::ModeCheck check = securesocket::files::inspectOpenedFile(fd, kept);
        if (check.outcome != securesocket::files::ModeCheck::Outcome::safe)
            report(check.outcome == securesocket::files::ModeCheck::Outcome::refused, check.foreseen(file));
    };
    std::string needed;
    bool restored = false;
    if (!exists(publicKeyPath) && !exists(privateKeyPath)) {
        needed =
            "no key pair in " + securesocket::files::directoryOf(privateKeyPath) + " yet; a start makes one";
    } else {
        CryptoPP::RSAFunction publicKey;
        CryptoPP::InvertibleRSAFunction privateKey;
        CryptoPP::AutoSeededRandomPool rng;
        const std::string problem =
            storedPairProblem(publicKeyPath, privateKeyPath, lookOnly, publicKey, privateKey, rng, restored);
        if (restored)
            needed = "public key file " + publicKeyPath + " is missing; a start writes it again from " +
                     privateKeyPath;
        else if (!problem.empty())
            needed = "the stored key pair is not usable (" + problem +
                     "); a start sets it aside and makes a new one";
    }
    if (needed.empty()) return;
    report(false, needed);
    // The files are made in their directory, under names of their own first.
    if (::access(securesocket::files::directoryOf(privateKeyPath).c_str(), W_OK | X_OK) != 0)
        throw keyFileWriteFailure(restored ? publicKeyPath : privateKeyPath);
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
    try {
        CryptoPP::ByteQueue queue;
        CryptoPP::FileSource file(path.c_str(), true);
        file.TransferTo(queue);
        queue.MessageEnd();
        key->Load(queue);
    } catch (const CryptoPP::Exception&) {
        throw SocketException("TCP: Could not read key file " + path);
    }
}

void TCPSocket::saveKey(const std::string& path, const CryptoPP::CryptoMaterial* key) {
    StagedFile file(path, isPrivateKey(*key));
    if (!file.write(encodeKey(*key)) || !file.commit()) throw keyFileWriteFailure(path);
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
