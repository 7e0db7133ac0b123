// SPDX-License-Identifier: MIT
#include "AuthorizedClients.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <unordered_set>
#include <utility>

#include "Log.h"
#include "PosixFiles.h"
#include "TCPSocket.h"
#include "Trimmed.h"

namespace {

const char* const kBlanks = " \t\r";

std::string trimmed(const std::string& line) { return securesocket::trimmed(line, kBlanks); }

using securesocket::files::ModeCheck;
using State = AuthorizedClients::State;

bool lacksEntry(const std::string& path) {
    // Asked without a descriptor: a server out of descriptors must not take
    // a missing list for one it cannot read, and refuse everyone. A link is
    // there even when its target is not: a list that was meant to be there
    // and cannot be read refuses everyone rather than no one.
    struct stat status;
    return ::lstat(path.c_str(), &status) != 0 && errno == ENOENT;
}

// Whoever else may write the list could list a key of their own: such a list
// is tightened before it is read (with a line), and one that cannot be is not
// read at all; mode tells which.
State readList(const std::string& path, std::string& text, ModeCheck& mode) {
    if (lacksEntry(path)) return State::absent;
    const securesocket::files::DescriptorScope file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return State::unreadable;
    mode = securesocket::files::tightenOpenedFile(file.get(), securesocket::files::Keep::unchanged);
    if (mode.outcome == ModeCheck::Outcome::refused) return State::openToOthers;
    if (mode.outcome == ModeCheck::Outcome::tightened)
        logLine("TCP: " + mode.line("Allow-list file " + path));
    return securesocket::files::readFrom(file.get(), 0, static_cast<std::size_t>(-1), text)
               ? State::read
               : State::unreadable;
}

std::string refusalReason(State state, const std::string& path, const ModeCheck& mode) {
    if (state == State::read) return "not in " + path;
    if (state == State::openToOthers) return mode.line(path);
    return path + " cannot be read";
}

bool sameTime(const timespec& one, const timespec& other) {
    return one.tv_sec == other.tv_sec && one.tv_nsec == other.tv_nsec;
}

}  // namespace

std::unordered_set<std::string> fingerprintsIn(const std::string& allowList) {
    std::unordered_set<std::string> listed;
    std::size_t start = 0;
    while (start < allowList.size()) {
        std::size_t end = allowList.find('\n', start);
        if (end == std::string::npos) end = allowList.size();
        std::string entry = trimmed(allowList.substr(start, end - start));
        if (!entry.empty() && entry[0] != '#') listed.insert(std::move(entry));
        start = end + 1;
    }
    return listed;
}

bool listsFingerprint(const std::string& allowList, const std::string& fingerprint) {
    return fingerprintsIn(allowList).count(fingerprint) != 0;
}

bool AuthorizedClients::Version::operator==(const Version& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           sameTime(modified, other.modified) && sameTime(changed, other.changed);
}

AuthorizedClients::AuthorizedClients(std::string path) : path(std::move(path)) {}

std::optional<std::string> AuthorizedClients::refusalOf(const CryptoPP::RSAFunction& clientKey) {
    return refusalOfFingerprint(fingerprintOf(clientKey));
}

std::optional<std::string> AuthorizedClients::refusalOfFingerprint(const std::string& fingerprint) {
    refresh();
    if (state == State::absent) return std::nullopt;
    if (state == State::read && listed.count(fingerprint) != 0) return std::nullopt;
    return refusal;
}

// Only a list that was read or found absent is kept: a list that could not
// be read (descriptors run out, say) is tried again for the next client.
void AuthorizedClients::refresh() {
    const Clock::time_point now = Clock::now();
    if (known && now - lookedAt < kLookAgainAfter) return;
    if (known && unchanged()) {
        lookedAt = now;
        return;
    }
    struct stat status {};
    const bool present = ::stat(path.c_str(), &status) == 0;
    std::string text;
    ModeCheck mode;
    state = readList(path, text, mode);
    listed = fingerprintsIn(text);
    refusal = refusalReason(state, path, mode);
    known = state == State::absent || (state == State::read && present);
    version = Version{status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
    lookedAt = now;
}

// Looked at before it is read, so that a change during the read is seen at
// the next look.
bool AuthorizedClients::unchanged() const {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return state == State::absent && lacksEntry(path);
    if (state == State::absent) return false;
    return version == Version{status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}
