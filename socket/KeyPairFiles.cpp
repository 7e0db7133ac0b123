// SPDX-License-Identifier: MIT
#include "KeyPairFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <vector>

#include "Failure.h"
#include "PosixFiles.h"
#include "SystemErrorText.h"
#include "TCPSocket.h"

namespace securesocket::keyfiles {

namespace {

using files::DescriptorScope;
using files::exists;
using files::Keep;
using files::LockableFile;
using files::LockResult;
using files::StagedFile;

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

// Made right after the call that failed, while errno is its own. A read's
// reason is in its message.
Failure readFailure(const std::string& path) {
    const int error = errno;
    return Failure("TCP: Could not read key file " + path + ": " + systemErrorText(error));
}

Failure writeFailure(const std::string& path) {
    const int error = errno;
    return Failure::system("TCP: Could not write key file " + path, error);
}

std::string keyFileName(const std::string& path, Keep kept) {
    return (kept == Keep::secret ? "Private key file " : "Public key file ") + path;
}

KeyFileState readKeyFile(const std::string& path, Keep kept, const ModeHandling& handleMode,
                         std::string& bytes) {
    if (!exists(path) && errno == ENOENT) return KeyFileState::missing;
    const DescriptorScope file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) throw readFailure(path);
    // Checked on the descriptor the key is read from, before it is read.
    handleMode(file.get(), kept, keyFileName(path, kept));
    if (!files::readFrom(file.get(), 0, static_cast<std::size_t>(-1), bytes)) throw readFailure(path);
    return KeyFileState::read;
}

// Held while a pair is loaded, checked and, if need be, replaced: a second
// program starting in the same directory waits, then loads the pair the
// first one wrote. The lock file stays; removing it would let a waiter lock a
// file that is no longer the one others open.
class PairLock {
public:
    PairLock(const std::string& privateKeyPath, const Notice& notice)
        : path(privateKeyPath + ".lock"), file(path, 0, 0600, Keep::unchanged) {
        // Without a lock file (a directory that cannot be written) nothing can
        // be replaced either; loading goes ahead unlocked.
        if (!file.isOpen()) return;
        files::enforceSafeMode(file.mode(), "Lock file " + path, notice);
        // Exclusive even on another user's lock file, opened for reading only.
        file.lock(LOCK_EX, kPairLockBound);
        if (file.lockResult() == LockResult::busy)
            throw Failure("TCP: Could not lock the key pair: " + path + " is held by another program");
        if (file.lockResult() == LockResult::abandoned)
            throw Failure("TCP: Stopped waiting for the key pair lock " + path);
    }
    PairLock(const PairLock&) = delete;
    PairLock& operator=(const PairLock&) = delete;

    bool held() const { return file.held(); }

private:
    std::string path;
    LockableFile file;
};

// The stored pair as it was read. A lone private key that is usable gives
// its public key back (restored is then set).
struct StoredPair {
    PairDer der;
    std::string problem;  // empty when the pair can be used
    bool restored = false;
};

StoredPair readStoredPair(const std::string& publicKeyPath, const std::string& privateKeyPath,
                          KeyPairKind& kind, const ModeHandling& handleMode) {
    StoredPair stored;
    const KeyFileState publicState =
        readKeyFile(publicKeyPath, Keep::unchanged, handleMode, stored.der.publicKey);
    if (readKeyFile(privateKeyPath, Keep::secret, handleMode, stored.der.privateKey) ==
        KeyFileState::missing) {
        stored.problem = privateKeyPath + " is missing";
        return stored;
    }
    const std::string privateProblem = kind.privateKeyProblem(privateKeyPath, stored.der.privateKey);
    if (publicState == KeyFileState::missing) {
        stored.problem = privateProblem;
        if (privateProblem.empty()) {
            stored.der.publicKey = kind.publicKeyOf(stored.der.privateKey);
            stored.restored = true;
        }
        return stored;
    }
    if (!kind.readsAsPublicKey(stored.der.publicKey))
        stored.problem = publicKeyPath + " is not a public key";
    else if (!privateProblem.empty())
        stored.problem = privateProblem;
    else
        stored.problem = kind.pairProblem(stored.der.publicKey, stored.der.privateKey);
    return stored;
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
                          const std::string& problem, const Notice& notice) {
    std::vector<std::string> present;
    for (const std::string& path : {privateKeyPath, publicKeyPath})
        if (exists(path)) present.push_back(path);
    if (present.empty()) return;  // a first start
    const std::string suffix = freeUnusableSuffix(present);
    std::string moved;
    for (const std::string& path : present) {
        if (::rename(path.c_str(), (path + suffix).c_str()) != 0) {
            const int error = errno;
            throw Failure::system("TCP: Could not set aside key file " + path, error);
        }
        moved += (moved.empty() ? "" : " and ") + path + suffix;
    }
    files::syncDirectory(files::directoryOf(privateKeyPath));
    notice("TCP: Stored key pair not usable (" + problem + "); set aside as " + moved);
}

// Both files are complete on disk before either is renamed into place, the
// private key first: a start interrupted between the two renames leaves a
// lone private key file, which the next start completes.
void writePair(const std::string& publicKeyPath, const std::string& privateKeyPath, const PairDer& pair) {
    StagedFile privateFile(privateKeyPath, true);
    StagedFile publicFile(publicKeyPath, false);
    if (!privateFile.write(pair.privateKey)) throw writeFailure(privateKeyPath);
    if (!publicFile.write(pair.publicKey)) throw writeFailure(publicKeyPath);
    if (!privateFile.commit()) throw writeFailure(privateKeyPath);
    if (!publicFile.commit()) throw writeFailure(publicKeyPath);
}

}  // namespace

PairDer loadOrCreatePair(const std::string& publicKeyPath, const std::string& privateKeyPath,
                         KeyPairKind& kind, const Notice& notice) {
    const PairLock lock(privateKeyPath, notice);
    if (lock.held()) {
        files::removeLeftoverTemporaries(privateKeyPath);
        files::removeLeftoverTemporaries(publicKeyPath);
    }
    const ModeHandling makeSafe = [&notice](int fd, Keep kept, const std::string& file) {
        files::enforceSafeMode(fd, kept, file, notice);
    };
    StoredPair stored = readStoredPair(publicKeyPath, privateKeyPath, kind, makeSafe);
    if (stored.restored) {
        StagedFile file(publicKeyPath, false);
        if (!file.write(stored.der.publicKey) || !file.commit()) throw writeFailure(publicKeyPath);
        notice("TCP: Public key file " + publicKeyPath + " was missing; written again from " +
               privateKeyPath);
    } else if (!stored.problem.empty()) {
        setAsideUnusablePair(publicKeyPath, privateKeyPath, stored.problem, notice);
        stored.der = kind.generate();
        writePair(publicKeyPath, privateKeyPath, stored.der);
    }
    return stored.der;
}

void checkPair(const std::string& publicKeyPath, const std::string& privateKeyPath, KeyPairKind& kind,
               const KeyPairReport& report) {
    const ModeHandling lookOnly = [&report](int fd, Keep kept, const std::string& file) {
        const files::ModeCheck check = files::inspectOpenedFile(fd, kept);
        if (check.outcome != files::ModeCheck::Outcome::safe)
            report(check.outcome == files::ModeCheck::Outcome::refused, check.foreseen(file));
    };
    std::string needed;
    bool restored = false;
    if (!exists(publicKeyPath) && !exists(privateKeyPath)) {
        needed = "no key pair in " + files::directoryOf(privateKeyPath) + " yet; a start makes one";
    } else {
        const StoredPair stored = readStoredPair(publicKeyPath, privateKeyPath, kind, lookOnly);
        restored = stored.restored;
        if (restored)
            needed = "public key file " + publicKeyPath + " is missing; a start writes it again from " +
                     privateKeyPath;
        else if (!stored.problem.empty())
            needed = "the stored key pair is not usable (" + stored.problem +
                     "); a start sets it aside and makes a new one";
    }
    if (needed.empty()) return;
    report(false, needed);
    // The files are made in their directory, under names of their own first.
    if (::access(files::directoryOf(privateKeyPath).c_str(), W_OK | X_OK) != 0)
        throw writeFailure(restored ? publicKeyPath : privateKeyPath);
}

}  // namespace securesocket::keyfiles
