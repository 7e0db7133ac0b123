// SPDX-License-Identifier: MIT
#include "KnownServers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <sstream>

#include "Console.h"
#include "Internal.h"
#include "PosixFiles.h"

namespace {

using securesocket::files::ModeCheck;

// Another client holding the file longer than this is stuck; this one then
// goes on as with a file it cannot read.
constexpr std::chrono::seconds kLockBound{10};

// The file open, and locked, until it goes out of scope.
class LockedFile {
public:
    explicit LockedFile(const std::string& path)
        : file(path, O_APPEND, 0644, securesocket::files::Keep::unchanged) {
        file.lock(file.isWritable() ? LOCK_EX : LOCK_SH, kLockBound);
    }
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;

    bool isOpen() const { return file.held(); }
    // Neither there nor creatable, as in a directory that is not writable.
    bool isMissing() const { return !file.isOpen() && file.openError() == ENOENT; }
    // Why it is not open: the system's reason, or the lock's.
    std::string whyNotOpen() const {
        if (!file.isOpen()) return std::strerror(file.openError());
        if (file.lockResult() == securesocket::files::LockResult::busy)
            return "held by another client for longer than " + std::to_string(kLockBound.count()) + " s";
        return "could not be locked";
    }
    bool isWritable() const { return isOpen() && file.isWritable(); }
    // What others could do to the file before it was opened: a file they
    // may write could pin a key of theirs. Not locked when refused.
    const ModeCheck& mode() const { return file.mode(); }

    bool readAll(std::string& text) const {
        return securesocket::files::readFrom(file.get(), 0, static_cast<std::size_t>(-1), text);
    }
    // Whole or not at all: a pin cut short would later read as a mismatch.
    bool append(const std::string& bytes) const {
        return securesocket::files::appendWhole(file.get(), bytes);
    }

private:
    securesocket::files::LockableFile file;
};

std::string serverName(const std::string& host, int port) { return host + " port " + std::to_string(port); }

bool pinOnFirstContact(const LockedFile& file, const std::string& text, const std::string& path,
                       const std::string& host, int port, const std::string& fingerprint) {
    // A last line without its line end, as an editor may leave it, keeps it.
    const std::string separator = !text.empty() && text.back() != '\n' ? "\n" : "";
    if (file.isWritable() && file.append(separator + knownServerEntry(host, port, fingerprint))) {
        writeNotice("First contact with " + serverName(host, port) + ": its key " + fingerprint +
                    " is now pinned in " + path);
    } else {
        writeNotice("First contact with " + serverName(host, port) + ": its key " + fingerprint +
                    " could not be pinned in " + path);
    }
    return true;
}

// The port as the file spells it, only if it is one: 1 to 65535 in plain
// digits.
std::optional<int> portOf(const std::string& text) {
    if (text.empty() || text.size() > 5 || text[0] == '0' ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const int port = std::stoi(text);
    if (port > 65535) return std::nullopt;
    return port;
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
    std::string lower = host;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

PinLookup lookUpServer(const std::string& knownServers, const std::string& host, int port,
                       const std::string& fingerprint) {
    PinLookup result;
    std::istringstream lines(knownServers);
    std::string line;
    const std::string server = canonicalHost(host);
    for (int number = 1; std::getline(lines, line); ++number) {
        if (line.find_first_not_of(" \t\r") == std::string::npos || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string entryHost, entryPort, entryFingerprint, extra;
        const bool threeFields = (fields >> entryHost >> entryPort >> entryFingerprint) && !(fields >> extra);
        const std::optional<int> entryPortNumber = threeFields ? portOf(entryPort) : std::nullopt;
        if (!entryPortNumber || !securesocket::isFingerprintText(entryFingerprint)) {
            result.malformedLines.push_back(number);
            continue;
        }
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

std::string knownServerEntry(const std::string& host, int port, const std::string& fingerprint) {
    return canonicalHost(host) + " " + std::to_string(port) + " " + fingerprint + "\n";
}

bool serverKeyIsPinned(const std::string& path, const std::string& typedHost, int port,
                       const std::string& fingerprint, std::string* unreadable) {
    const std::string host = canonicalHost(typedHost);
    LockedFile file(path);
    const std::string pinFile = "Pin file " + path;
    if (file.mode().outcome == ModeCheck::Outcome::refused) {
        writeLine(file.mode().line(pinFile));
        return false;
    }
    if (file.mode().outcome == ModeCheck::Outcome::tightened) writeNotice(file.mode().line(pinFile));
    std::string text;
    if (file.isOpen() ? !file.readAll(text) : !file.isMissing()) {
        const std::string reason = file.isOpen() ? std::strerror(errno) : file.whyNotOpen();
        writeLine("Could not read " + path);
        if (unreadable) *unreadable = path + ": " + reason;
        return false;
    }
    const PinLookup found = lookUpServer(text, host, port, fingerprint);
    for (int number : found.malformedLines)
        writeNotice("Skipped line " + std::to_string(number) + " of " + path + ": not a pin");
    switch (found.outcome) {
        case PinLookup::Outcome::pinned:
            return true;
        case PinLookup::Outcome::unknown:
            return pinOnFirstContact(file, text, path, host, port, fingerprint);
        case PinLookup::Outcome::mismatch:
            break;
    }
    const std::string where = "line " + std::to_string(found.line) + " of " + path;
    writeLine("Server key mismatch: " + serverName(host, port) + " shows the key " + fingerprint + ", but " +
              where + " pins " + found.pinnedFingerprint +
              ". If the server's key was changed on purpose, remove " + where + " and connect again.");
    return false;
}
