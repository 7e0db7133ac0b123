// SPDX-License-Identifier: MIT
#include "KnownServers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "CauseLine.h"
#include "Console.h"
#include "Internal.h"
#include "PortNumber.h"
#include "PosixFiles.h"
#include "SocketAddress.h"
#include "SystemErrorText.h"

namespace {

using securesocket::files::ModeCheck;

// Another client holding the file longer than this is stuck; this one then
// goes on as with a file it cannot read.
constexpr std::chrono::seconds kLockBound{10};

// The file open, and locked, until it goes out of scope. A file that a
// --forget replaced while this one waited for its lock is opened again: the
// one held would be the old one, which no one reads any more.
class LockedFile {
public:
    explicit LockedFile(const std::string& path) : path(path) {
        for (int attempt = 0; attempt < kReopenAttempts; ++attempt) {
            open();
            if (!isOpen() || stillAtPath()) return;
        }
    }
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;

    bool isOpen() const { return file->held(); }
    // Neither there nor creatable, as in a directory that is not writable.
    bool isMissing() const { return !file->isOpen() && file->openError() == ENOENT; }
    // Why it is not open: the system's reason, or the lock's.
    std::string whyNotOpen() const {
        if (!file->isOpen()) return systemErrorText(file->openError());
        if (file->lockResult() == securesocket::files::LockResult::busy)
            return "held by another client for longer than " + std::to_string(kLockBound.count()) + " s";
        return "could not be locked";
    }
    bool isWritable() const { return isOpen() && file->isWritable(); }
    // What others could do to the file before it was opened: a file they
    // may write could pin a key of theirs. Not locked when refused.
    const ModeCheck& mode() const { return file->mode(); }
    // The permission bits it has now.
    mode_t permissions() const {
        struct stat st {};
        return ::fstat(file->get(), &st) == 0 ? st.st_mode & 07777 : 0644;
    }

    bool readAll(std::string& text) const {
        return securesocket::files::readFrom(file->get(), 0, static_cast<std::size_t>(-1), text);
    }
    // Whole or not at all: a pin cut short would later read as a mismatch.
    bool append(const std::string& bytes) const {
        return securesocket::files::appendWhole(file->get(), bytes);
    }

private:
    static constexpr int kReopenAttempts = 5;

    void open() {
        file.reset();
        file.emplace(path, O_APPEND, 0644, securesocket::files::Keep::unchanged);
        file->lock(file->isWritable() ? LOCK_EX : LOCK_SH, kLockBound);
    }

    bool stillAtPath() const {
        struct stat held {
        }, named{};
        return ::fstat(file->get(), &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
               held.st_ino == named.st_ino && held.st_dev == named.st_dev;
    }

    const std::string path;
    std::optional<securesocket::files::LockableFile> file;
};

// The path in full, as lines that tell the user what to do name it.
std::string absolutePath(const std::string& path) {
    return !path.empty() && path[0] == '/' ? path : workingDirectory() + "/" + path;
}

// The fields of a line of the file; none for a blank line or a comment.
std::vector<std::string> fieldsOf(const std::string& line) {
    std::vector<std::string> fields;
    if (line.find_first_not_of(" \t\r") == std::string::npos || line[0] == '#') return fields;
    std::istringstream words(line);
    for (std::string word; words >> word;) fields.push_back(word);
    return fields;
}

std::string serverName(const std::string& host, int port) { return host + " port " + std::to_string(port); }

// How the lines speak of what a protocol pins.
const char* pinnedThing(PinProtocol protocol) {
    return protocol == PinProtocol::tls ? "TLS identity" : "key";
}

void pinOnFirstContact(const LockedFile& file, const std::string& text, const std::string& path,
                       const std::string& host, int port, const std::string& fingerprint,
                       PinProtocol protocol) {
    // A last line without its line end, as an editor may leave it, keeps it.
    const std::string separator = !text.empty() && text.back() != '\n' ? "\n" : "";
    const std::string shown = std::string("First contact with ") + serverName(host, port) + ": its " +
                              pinnedThing(protocol) + " " + fingerprint;
    if (file.isWritable() && file.append(separator + knownServerEntry(host, port, fingerprint, protocol)))
        writeNotice(shown + " is now pinned in " + path);
    else
        writeNotice(shown + " could not be pinned in " + path);
}

// A refusal whose line says all there is: its cause is the line.
PinVerdict refusedWith(const std::string& line) { return PinVerdict{false, line, line, ""}; }

// The port as the file spells it, only if it is one: 1 to 65535 in plain
// digits, as the file writes it, without a leading zero.
std::optional<int> portOf(const std::string& text) {
    if (!text.empty() && text[0] == '0') return std::nullopt;
    return portFromDigits(text);
}

}  // namespace

std::string canonicalHost(const std::string& host) {
    // inet_aton reads every numeric spelling that the connect's lookup
    // reads: "127.1", "2130706433", "0x7f.1".
    in_addr address{};
    if (::inet_aton(host.c_str(), &address) != 0) {
        char text[INET_ADDRSTRLEN];
        return ::inet_ntop(AF_INET, &address, text, sizeof text);
    }
    // An IPv6 address in RFC 5952's one spelling: "::1", "0:0::1" and
    // "0000::0001" are one server.
    if (const auto ipv6 = securesocket::SocketAddress::numeric(host, 0, AF_INET6)) return ipv6->hostText();
    std::string lower = host;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

PinLookup lookUpServer(const std::string& knownServers, const std::string& host, int port,
                       const std::string& fingerprint, PinProtocol protocol) {
    PinLookup result;
    std::istringstream lines(knownServers);
    std::string line;
    const std::string server = canonicalHost(host);
    for (int number = 1; std::getline(lines, line); ++number) {
        const std::vector<std::string> fields = fieldsOf(line);
        if (fields.empty()) continue;
        const bool isPin = fields.size() == 3 || (fields.size() == 4 && fields[3] == "tls");
        const std::optional<int> entryPortNumber = isPin ? portOf(fields[1]) : std::nullopt;
        const std::string& entryHost = fields[0];
        const std::string entryFingerprint = isPin ? fields[2] : "";
        if (!entryPortNumber || !securesocket::isFingerprintText(entryFingerprint)) {
            result.malformedLines.push_back(number);
            continue;
        }
        const PinProtocol entryProtocol = fields.size() == 4 ? PinProtocol::tls : PinProtocol::fixedWire;
        if (entryProtocol != protocol) continue;
        if (canonicalHost(entryHost) != server || *entryPortNumber != port) continue;
        if (entryFingerprint == fingerprint) {
            result.outcome = PinLookup::Outcome::pinned;
            result.line = 0;
            result.pinnedFingerprint.clear();
            return result;
        }
        if (result.outcome == PinLookup::Outcome::unknown) {
            result.outcome = PinLookup::Outcome::mismatch;
            result.line = number;
            result.pinnedFingerprint = entryFingerprint;
        }
    }
    return result;
}

std::string knownServerEntry(const std::string& host, int port, const std::string& fingerprint,
                             PinProtocol protocol) {
    return canonicalHost(host) + " " + std::to_string(port) + " " + fingerprint +
           (protocol == PinProtocol::tls ? " tls" : "") + "\n";
}

bool pinsUnderTls(const std::string& knownServers, const std::string& host, int port) {
    // Any fingerprint will do: a pin of another one is still a pin.
    const PinLookup found = lookUpServer(knownServers, host, port, "", PinProtocol::tls);
    return found.outcome != PinLookup::Outcome::unknown;
}

bool pinnedUnderTls(const std::string& path, const std::string& host, int port) {
    // Read only: the pin check that follows takes the lock, and reports.
    std::ifstream file(path);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return pinsUnderTls(text, host, port);
}

PinVerdict checkServerKey(const std::string& path, const std::string& typedHost, int port,
                          const std::string& fingerprint, const PinPolicy& policy, PinProtocol protocol) {
    const std::string host = canonicalHost(typedHost);
    LockedFile file(path);
    const std::string pinFile = "Pin file " + path;
    if (file.mode().outcome == ModeCheck::Outcome::refused) return refusedWith(file.mode().line(pinFile));
    if (file.mode().outcome == ModeCheck::Outcome::tightened) writeNotice(file.mode().line(pinFile));
    std::string text;
    if (file.isOpen() ? !file.readAll(text) : !file.isMissing()) {
        const std::string reason = file.isOpen() ? systemErrorText(errno) : file.whyNotOpen();
        return PinVerdict{false, "Could not read " + path,
                          "key exchange failed at check of the peer's public key: " + path + ": " + reason,
                          reason};
    }
    const PinLookup found = lookUpServer(text, host, port, fingerprint, protocol);
    for (int number : found.malformedLines)
        writeNotice("Skipped line " + std::to_string(number) + " of " + path + ": not a pin");
    const std::string where = absolutePath(path);
    switch (found.outcome) {
        case PinLookup::Outcome::pinned:
            return {};
        case PinLookup::Outcome::unknown:
            if (policy.strict)
                return refusedWith("First contact refused: " + serverName(host, port) + " shows the " +
                                   pinnedThing(protocol) + " " + fingerprint + ", which " + where +
                                   " does not pin, and --strict accepts only a pinned server");
            pinOnFirstContact(file, text, path, host, port, fingerprint, protocol);
            return {};
        case PinLookup::Outcome::mismatch:
            break;
    }
    const std::string mismatch =
        protocol == PinProtocol::tls ? "Server TLS identity mismatch: " : "Server key mismatch: ";
    return refusedWith(mismatch + serverName(host, port) + " shows the " + pinnedThing(protocol) + " " +
                       fingerprint + ", but line " + std::to_string(found.line) + " of " + where + " pins " +
                       found.pinnedFingerprint +
                       ". If the server's key was changed on purpose, remove its pins with '" +
                       policy.forgetCommand + "' and connect again.");
}

std::string withoutServer(const std::string& knownServers, const std::string& host, int port, int& removed) {
    const std::string server = canonicalHost(host);
    std::string kept;
    removed = 0;
    std::istringstream lines(knownServers);
    for (std::string line; std::getline(lines, line);) {
        const std::vector<std::string> fields = fieldsOf(line);
        const bool isPin = fields.size() == 3 || (fields.size() == 4 && fields[3] == "tls");
        if (isPin && canonicalHost(fields[0]) == server && portOf(fields[1]) == port) {
            ++removed;
            continue;
        }
        // A last line without its line end keeps it that way.
        kept += line + (lines.eof() ? "" : "\n");
    }
    return kept;
}

ForgetResult forgetServer(const std::string& path, const std::string& host, int port) {
    ForgetResult result;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return result;
    LockedFile file(path);
    if (file.mode().outcome == ModeCheck::Outcome::refused) {
        result.failure = file.mode().line("Pin file " + absolutePath(path));
        return result;
    }
    std::string text;
    if (!file.isOpen() || !file.readAll(text)) {
        result.failure =
            absolutePath(path) + ": " + (file.isOpen() ? systemErrorText(errno) : file.whyNotOpen());
        return result;
    }
    const std::string kept = withoutServer(text, host, port, result.removed);
    if (result.removed == 0) return result;
    // A link stays a link: the file it leads to is the one replaced. The new
    // one is the owner's alone until it is in place, then takes the old
    // file's permissions, less any write but the owner's.
    char resolved[PATH_MAX];
    const std::string target = ::realpath(path.c_str(), resolved) != nullptr ? resolved : path;
    securesocket::files::StagedFile staged(target, true);
    errno = 0;
    if (!file.isWritable() || !staged.write(kept) || !staged.commit()) {
        const int error = !file.isWritable() ? EACCES : errno != 0 ? errno : EIO;
        result.failure = absolutePath(path) + ": " + systemErrorText(error);
        result.removed = 0;
        return result;
    }
    ::chmod(target.c_str(), file.permissions() & 0755);
    return result;
}
