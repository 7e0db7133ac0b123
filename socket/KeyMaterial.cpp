// SPDX-License-Identifier: MIT
// The long-term RSA key pair, its two DER key files, and the session key.
#include <cryptopp/files.h>
#include <cryptopp/queue.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "Internal.h"
#include "OaepDecryption.h"
#include "TCPSocket.h"
#include "WireFormat.h"
#include "WriteAll.h"

namespace {

using securesocket::wire::kModulusBits;
using securesocket::wire::kPublicExponent;
// Between a key file's name and what makes its temporary file's name unique.
// Also matches the fixed name earlier versions used.
const char* const kTemporaryInfix = ".tmp";

bool canOpenForReading(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::string directoryOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

void syncDirectory(const std::string& directory) {
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Temporary files are named after the process and a count, so that two
// programs writing the same pair at once never share one.
std::string temporaryNameFor(const std::string& path) {
    static std::atomic<unsigned> count{0};
    return path + kTemporaryInfix + "." + std::to_string(::getpid()) + "-" + std::to_string(++count);
}

// A key file is replaced so that no reader, and no crash, ever sees it
// half-written: the bytes go to a temporary file in the same directory, which
// is flushed and only then renamed over the old file. A private key's
// temporary file is 0600 from its creation on, so the key is never readable by
// anyone else, not even for a moment.
class StagedKeyFile {
public:
    StagedKeyFile(const std::string& path, const std::string& bytes, bool ownerOnly)
        : path(path), temporary(temporaryNameFor(path)) {
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, ownerOnly ? 0600 : 0666);
        if (fd < 0) throw failure();
        staged = true;
        bool written = (!ownerOnly || ::fchmod(fd, 0600) == 0) && writeAll(fd, bytes) && ::fsync(fd) == 0;
        if (::close(fd) != 0 || !written) throw failure();
    }
    ~StagedKeyFile() {
        if (staged) ::unlink(temporary.c_str());
    }
    StagedKeyFile(const StagedKeyFile&) = delete;
    StagedKeyFile& operator=(const StagedKeyFile&) = delete;

    // Renames the file into place; syncDirectory makes the rename durable.
    void commit() {
        if (::rename(temporary.c_str(), path.c_str()) != 0) throw failure();
        staged = false;
    }

private:
    SocketException failure() const {
        const int error = errno;
        return systemFailure("TCP: Could not write key file " + path, error);
    }

    std::string path;
    std::string temporary;
    bool staged = false;
};

// Held while a pair is loaded, checked and, if need be, replaced: a second
// program starting in the same directory waits, then loads the pair the
// first one wrote. The lock file stays; removing it would let a waiter lock a
// file that is no longer the one others open.
class PairLock {
public:
    explicit PairLock(const std::string& privateKeyPath) {
        const std::string path = privateKeyPath + ".lock";
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);  // another user's lock file
        // Without a lock file (a directory that cannot be written) nothing can
        // be replaced either; loading goes ahead unlocked.
        if (fd < 0) return;
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(fd);
                fd = -1;
                return;
            }
        }
    }
    ~PairLock() {
        if (fd >= 0) ::close(fd);  // releases the lock
    }
    PairLock(const PairLock&) = delete;
    PairLock& operator=(const PairLock&) = delete;

    bool held() const { return fd >= 0; }

private:
    int fd = -1;
};

// Temporary files of this pair left by a start that was killed. Only called
// under the lock, when no other writer of the pair can be at work.
void removeLeftoverTemporaries(const std::string& path) {
    const std::string directory = directoryOf(path);
    const std::string prefix = path.substr(path.rfind('/') + 1) + kTemporaryInfix;
    DIR* entries = ::opendir(directory.c_str());
    if (entries == nullptr) return;
    while (const dirent* entry = ::readdir(entries)) {
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0)
            ::unlinkat(::dirfd(entries), entry->d_name, 0);
    }
    ::closedir(entries);
}

std::string octalMode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// A private key file that others may read or change is made owner-only
// before it is used.
void tightenPrivateKeyFile(const std::string& path, const TCPSocket::KeyNotice& notice) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
        const std::string was = octalMode(st.st_mode);
        if (::fchmod(fd, 0600) == 0)
            notice("TCP: Private key file " + path + " was open to others (mode " + was + "); now 0600");
        else
            notice("TCP: Private key file " + path + " is open to others (mode " + was +
                   ") and could not be made 0600");
    }
    ::close(fd);
}

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Why the stored pair cannot be used, or empty when it can. Fills both keys.
std::string storedPairProblem(const std::string& publicKeyPath, const std::string& privateKeyPath,
                              CryptoPP::RSAFunction& publicKey, CryptoPP::InvertibleRSAFunction& privateKey,
                              CryptoPP::RandomNumberGenerator& rng) {
    for (const std::string* path : {&publicKeyPath, &privateKeyPath}) {
        if (!exists(*path)) return *path + " is missing";
        if (!canOpenForReading(*path)) return *path + " cannot be read";
    }
    try {
        TCPSocket::loadKey(publicKeyPath, &publicKey);
    } catch (const SocketException&) {
        return publicKeyPath + " is not a public key";
    }
    try {
        TCPSocket::loadKey(privateKeyPath, &privateKey);
    } catch (const SocketException&) {
        return privateKeyPath + " is not a private key";
    }
    if (publicKey.GetModulus() != privateKey.GetModulus() ||
        publicKey.GetPublicExponent() != privateKey.GetPublicExponent())
        return "the public key is not the private key's own";
    // The session-key blocks of the key exchange are 128 bytes.
    const unsigned int bits = privateKey.GetModulus().BitCount();
    if (bits != kModulusBits)
        return "the modulus has " + std::to_string(bits) + " bits, not " + std::to_string(kModulusBits);
    if (!publicKey.Validate(rng, 1)) return "the public key fails the key check";
    if (!privateKey.Validate(rng, 1)) return "the private key fails the key check";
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
    syncDirectory(directoryOf(privateKeyPath));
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
    PairLock lock(privateKeyPath);
    if (lock.held()) {
        removeLeftoverTemporaries(privateKeyPath);
        removeLeftoverTemporaries(publicKeyPath);
    }
    tightenPrivateKeyFile(privateKeyPath, notice);
    const std::string problem = storedPairProblem(publicKeyPath, privateKeyPath, publicKey, privateKey, rng);
    if (!problem.empty()) {
        setAsideUnusablePair(publicKeyPath, privateKeyPath, problem, notice);
        generateKeyPair();
        // Both files are complete on disk before either is renamed into place,
        // the private key first: a start interrupted between the two renames
        // leaves a lone private key file, which the next start sets aside.
        StagedKeyFile privateFile(privateKeyPath, encodeKey(privateKey), true);
        StagedKeyFile publicFile(publicKeyPath, encodeKey(publicKey), false);
        privateFile.commit();
        publicFile.commit();
        syncDirectory(directoryOf(privateKeyPath));
        syncDirectory(directoryOf(publicKeyPath));
    }
    libcryptoPrivateKey = securesocket::OaepPrivateKey::of(privateKey);
    generateSessionKey();
}

void TCPSocket::generateKeyPair() {
    privateKey.Initialize(rng, kModulusBits, CryptoPP::Integer(kPublicExponent));
    publicKey.Initialize(privateKey.GetModulus(), privateKey.GetPublicExponent());
    libcryptoPrivateKey = securesocket::OaepPrivateKey::of(privateKey);
}

void TCPSocket::generateSessionKey() {
    rng.GenerateBlock(sendKey, sizeof sendKey);
    rng.GenerateBlock(sendIV, sizeof sendIV);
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
    StagedKeyFile(path, encodeKey(*key), isPrivateKey(*key)).commit();
    syncDirectory(directoryOf(path));
}

void TCPSocket::adoptKeys(const CryptoPP::RSAFunction* publicKeyToCopy,
                          const CryptoPP::InvertibleRSAFunction* privateKeyToCopy,
                          const unsigned char* sessionKey, const unsigned char* sessionIV) {
    publicKey = *publicKeyToCopy;
    privateKey = *privateKeyToCopy;
    // The listener's copy, found again rather than converted anew.
    libcryptoPrivateKey = securesocket::OaepPrivateKey::of(privateKey);
    std::memcpy(sendIV, sessionIV, sizeof sendIV);
    std::memcpy(sendKey, sessionKey, sizeof sendKey);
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

CryptoPP::InvertibleRSAFunction* TCPSocket::getPrivateKey() { return &privateKey; }
CryptoPP::RSAFunction* TCPSocket::getPublicKey() { return &publicKey; }
unsigned char* TCPSocket::getSessionKey() { return sendKey; }
unsigned char* TCPSocket::getSessionIV() { return sendIV; }
