// SPDX-License-Identifier: MIT
#include "StartCheck.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "Acceptor.h"
#include "CauseLine.h"
#include "CloseQuietly.h"
#include "Config.h"
#include "Internal.h"
#include "KeyPairCheck.h"
#include "PosixFiles.h"
#include "PostgresReplayStore.h"
#include "RecordTakeOver.h"
#include "ReplayRecord.h"
#include "ServerFiles.h"
#include "SystemErrorText.h"
#include "TCPSocket.h"
#include "WriteAll.h"

namespace {

constexpr int kStartRefused = 1;
const char* const kConfigFile = "socket.conf";

class Findings {
public:
    void warn(const std::string& line) {
        writeCauseLine(line);
        ++warnings;
    }
    void refuse(const std::string& line) {
        writeCauseLine(line);
        ++refusals;
    }
    void note(bool refuses, const std::string& line) { refuses ? refuse(line) : warn(line); }

    // "a start would go ahead (2 warnings)"
    int verdict() const {
        std::string line = refusals > 0
                               ? "check: a start would be refused (" + counted(refusals, "refusal") + ", "
                               : "check: a start would go ahead (";
        writeAll(STDOUT_FILENO, line + counted(warnings, "warning") + ")\n");
        return refusals > 0 ? kStartRefused : 0;
    }

private:
    static std::string counted(int n, const std::string& what) {
        return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
    }
    int warnings = 0;
    int refusals = 0;
};

ConfigVerdict checkConfigFile(Findings& findings) {
    ConfigVerdict config = checkConfig(workingDirectory() + "/" + kConfigFile);
    for (const std::string& warning : config.warnings) findings.warn(warning);
    for (const std::string& refusal : config.refusals) findings.refuse(refusal);
    return config;
}

// The store is asked as a start asks it, within the same bounds: a role or
// table that a start refuses is a refusal, while a store out of reach only
// makes a started server turn its clients away until the store answers.
void checkReplayStoreSetting(const ServerSettings& settings, Findings& findings) {
    if (settings.replayStore.empty()) return;
    try {
        checkReplayStoreUri(settings.replayStore);
    } catch (const std::exception& refused) {
        findings.refuse(causeText(refused.what()));
        return;
    }
    for (const std::string& line : PostgresReplayStore::inspect(settings.replayStore)) {
        findings.note(!PostgresReplayStore::tellsUnreachable(line), causeText(line));
    }
}

// True when the pair is there and a start takes it up as it is.
bool checkKeyPair(Findings& findings) {
    bool asItIs = true;
    try {
        securesocket::checkKeyPairFiles(kServerPublicKeyFile, kServerPrivateKeyFile,
                                        [&](bool refuses, const std::string& line) {
                                            asItIs = false;
                                            findings.note(refuses, line);
                                        });
    } catch (const SocketException& error) {
        findings.refuse(causeOf(error));
        return false;
    }
    return asItIs;
}

// Only a start with a tls-port reads or makes the TLS identity.
void checkTlsIdentity(const ServerSettings& settings, Findings& findings) {
    if (settings.tlsPort == 0) return;
    const std::string kind = "TLS identity: ";
    try {
        securesocket::checkTlsIdentityFiles(
            kServerTlsPublicKeyFile, kServerTlsPrivateKeyFile,
            [&](bool refuses, const std::string& line) { findings.note(refuses, kind + line); });
    } catch (const SocketException& error) {
        findings.refuse(kind + causeOf(error));
    }
}

// The fingerprint of the pair a start takes up, read from its public key
// file; nothing when the file cannot be read.
std::optional<std::string> storedKeyPair() {
    const securesocket::files::DescriptorScope file(::open(kServerPublicKeyFile, O_RDONLY | O_CLOEXEC));
    std::string der;
    if (file.get() < 0 || !securesocket::files::readFrom(file.get(), 0, 1 << 16, der)) return std::nullopt;
    return securesocket::fingerprintOfSpkiDer(der);
}

// The replay record as ReplayRecord::open reads it at a start, told ahead:
// its lines are checked against the record's own way of writing them, and
// where a start would write (a new record, a lock file, a record set aside)
// the directory must let it.
class ReplayRecordCheck {
public:
    ReplayRecordCheck(Findings& findings, std::optional<std::string> keyPair, std::size_t limit)
        : findings(findings), keyPair(std::move(keyPair)), limit(limit) {}

    void run() {
        // Without the directory the key pair's line has said what to do.
        if (!securesocket::files::exists(directory)) return;
        checkLockFile();
        checkKeptRecords();
        const securesocket::files::DescriptorScope record(::open(path.c_str(), kReadOnly));
        if (record.get() < 0) {
            if (errno != ENOENT) return refuseSetUp(systemErrorText(errno));
            // A start begins the record of its pair, or takes up a kept one.
            return requireWritableDirectory();
        }
        checkMode(record.get(), "Replay record file " + path);
        checkContents(record.get());
    }

private:
    // An entry: 16 bytes of a block's digest and a check of them in hex,
    // and a line end; a first line without its end this soon is none.
    static constexpr std::size_t kEntrySize = 32 + 8 + 1;
    static constexpr std::size_t kHeaderLimit = 128;
    static constexpr std::size_t kReadPiece = 1 << 20;
    // A file that is no regular one (a FIFO, say) must not hold the check up.
    static constexpr int kReadOnly = O_RDONLY | O_NONBLOCK | O_CLOEXEC;

    void refuseSetUp(const std::string& why) {
        findings.refuse("Could not set up the replay record " + path + ": " + why);
    }
    void refuseDamaged(const std::string& where) {
        findings.refuse("The replay record " + path + " is damaged (" + where +
                        "); it is left as it is for a look: restore it from a backup or move it away");
    }
    // Said once, however many files a start would make there.
    void requireWritableDirectory() {
        if (directoryChecked) return;
        directoryChecked = true;
        if (::access(directory.c_str(), W_OK | X_OK) != 0) refuseSetUp(systemErrorText(errno));
    }
    void checkMode(int fd, const std::string& file) {
        const securesocket::files::ModeCheck check =
            securesocket::files::inspectOpenedFile(fd, securesocket::files::Keep::unchanged);
        if (check.outcome != securesocket::files::ModeCheck::Outcome::safe)
            findings.note(check.outcome == securesocket::files::ModeCheck::Outcome::refused,
                          check.foreseen(file));
    }

    // A start opens the lock file for writing, and makes it when it is not
    // there; the lock itself is never asked for here.
    void checkLockFile() {
        const std::string lockPath = path + ".lock";
        const securesocket::files::DescriptorScope lock(::open(lockPath.c_str(), kReadOnly));
        if (lock.get() < 0) return requireWritableDirectory();
        checkMode(lock.get(), "Lock file " + lockPath);
        if (::access(lockPath.c_str(), W_OK) != 0) refuseSetUp(systemErrorText(errno));
    }

    // The records of other pairs, named after the record and the hex of
    // their pair's fingerprint: a start checks who may change them.
    void checkKeptRecords() {
        const std::string prefix = path.substr(path.rfind('/') + 1) + ".";
        const std::unique_ptr<DIR, int (*)(DIR*)> entries(::opendir(directory.c_str()), ::closedir);
        if (!entries) return;
        while (const dirent* entry = ::readdir(entries.get())) {
            const std::string name = entry->d_name;
            if (name.size() != prefix.size() + 64 || name.compare(0, prefix.size(), prefix) != 0 ||
                !isLowerHex(name.substr(prefix.size())))
                continue;
            const securesocket::files::DescriptorScope kept(
                ::openat(::dirfd(entries.get()), name.c_str(), kReadOnly));
            if (kept.get() >= 0) checkMode(kept.get(), "Replay record file " + directory + "/" + name);
        }
    }

    void checkContents(int fd) {
        std::string head;
        if (!securesocket::files::readFrom(fd, 0, kHeaderLimit, head))
            return refuseSetUp(systemErrorText(errno));
        const std::size_t end = head.find('\n');
        if (end == std::string::npos) return refuseDamaged("its first line");
        const std::string line = head.substr(0, end);
        if (securesocket::isFingerprintText(line)) {
            // Written before lines had checks: its lines are passed over
            // where they are no digest, never refused.
            findings.warn("the replay record " + path +
                          " has no check on its lines; a start writes it again with one on every line");
            return requireWritableDirectory();
        }
        const std::string owner = line.substr(0, line.find(' '));
        if (!securesocket::isFingerprintText(owner) || ReplayRecord::headerLine(owner) != line + "\n")
            return refuseDamaged("its first line");
        if (keyPair && owner != *keyPair) return setAside(owner);
        checkEntries(fd, static_cast<off_t>(end + 1));
    }

    // The record of another pair is kept under its own name, where a
    // record of that pair must not be already.
    void setAside(const std::string& owner) {
        const std::string aside = ReplayRecord::keptPathFor(path, owner);
        if (securesocket::files::exists(aside)) return refuseSetUp("the record of its pair is also " + aside);
        findings.warn("the replay record " + path + " is of key pair " + owner + "; a start keeps it as " +
                      aside);
        requireWritableDirectory();
    }

    void checkEntries(int fd, off_t at) {
        std::size_t entries = 0;
        std::string piece;
        for (;;) {
            piece.clear();
            if (!securesocket::files::readFrom(fd, at, kReadPiece, piece))
                return refuseSetUp(systemErrorText(errno));
            const std::size_t whole = piece.size() / kEntrySize * kEntrySize;
            for (std::size_t i = 0; i < whole; i += kEntrySize, ++entries)
                if (!isEntry(piece.data() + i)) return refuseDamaged("line " + std::to_string(entries + 2));
            at += static_cast<off_t>(whole);
            if (piece.size() < kReadPiece) return checkLastPiece(piece.substr(whole), entries);
        }
    }

    // What is left after the whole entries: nothing, or the start of one
    // that a crash cut short, which a start cuts back.
    void checkLastPiece(const std::string& rest, std::size_t entries) {
        if (!rest.empty()) {
            if (!isLowerHex(rest)) return refuseDamaged("line " + std::to_string(entries + 2));
            findings.warn("the last entry of the replay record " + path +
                          " was cut short; a start cuts it back");
        }
        if (entries >= limit / 5 * 4)
            findings.warn("the replay record " + path + " holds " + std::to_string(entries) +
                          " entries, 80 % of its limit of " + std::to_string(limit) +
                          " (replay-record-limit): rotate the key pair soon");
    }

    // An entry exactly as the record writes it for the digest it starts with.
    static bool isEntry(const char* line) {
        const std::string text(line, kEntrySize);
        if (!isLowerHex(text.substr(0, kEntrySize - 1))) return false;
        const Digest16 digest{std::stoull(text.substr(0, 16), nullptr, 16),
                              std::stoull(text.substr(16, 16), nullptr, 16)};
        return ReplayRecord::entryLine(digest) == text;
    }

    static bool isLowerHex(const std::string& text) {
        return text.find_first_not_of("0123456789abcdef") == std::string::npos;
    }

    Findings& findings;
    const std::optional<std::string> keyPair;
    const std::size_t limit;
    const std::string path = kReplayRecordFile;
    const std::string directory = securesocket::files::directoryOf(kReplayRecordFile);
    bool directoryChecked = false;
};

// With a replay store a start never opens the record in bin/.
void checkReplayRecord(const ServerSettings& settings, bool keyPairAsItIs, Findings& findings) {
    if (!settings.replayStore.empty()) return;
    try {
        recordtakeover::refuseWhereTheRecordIsInAStore(kReplayRecordInStoreFile);
    } catch (const SocketException& error) {
        findings.refuse(causeOf(error));
        return;
    }
    // Whose the record is can only be told of a pair a start takes up as
    // it is; of any other, the record's lines are checked all the same.
    const std::optional<std::string> keyPair = keyPairAsItIs ? storedKeyPair() : std::nullopt;
    const std::size_t limit =
        static_cast<std::size_t>(settings.replayRecordLimit.value_or(ReplayRecord::kDefaultLimit));
    ReplayRecordCheck(findings, keyPair, limit).run();
}

// A socket bound as a start binds it, never listened on, closed at once:
// a port held by a running server fails as the start would.
void checkBind(const std::string& address, int port, Findings& findings) {
    TCPSocket probe;
    try {
        bindForListening(probe, address, port);
    } catch (const SocketException& error) {
        findings.refuse(causeOf(error));
        return;
    }
    closeQuietly(probe);
}

void checkListeningPorts(const ConfigVerdict& config, Findings& findings) {
    if (!config.usable) return;
    const ServerSettings& settings = config.settings;
    if (settings.rsaProtocol) checkBind(config.address, config.port, findings);
    if (settings.tlsPort != 0) checkBind(config.address, settings.tlsPort, findings);
    if (settings.agentPort != 0) checkBind(config.address, settings.agentPort, findings);
}

}  // namespace

int checkStart() {
    Findings findings;
    // Everything is looked at, though a start would end at its first refusal:
    // one run names all there is to mend.
    const ConfigVerdict config = checkConfigFile(findings);
    checkReplayStoreSetting(config.settings, findings);
    const bool keyPairAsItIs = checkKeyPair(findings);
    checkReplayRecord(config.settings, keyPairAsItIs, findings);
    checkTlsIdentity(config.settings, findings);
    checkListeningPorts(config, findings);
    return findings.verdict();
}
