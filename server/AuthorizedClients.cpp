// SPDX-License-Identifier: MIT
#include "AuthorizedClients.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "Log.h"
#include "PosixFiles.h"
#include "TCPSocket.h"

namespace {

const char* const kBlanks = " \t\r";

std::string trimmed(const std::string& line) {
    const std::size_t first = line.find_first_not_of(kBlanks);
    if (first == std::string::npos) return "";
    return line.substr(first, line.find_last_not_of(kBlanks) + 1 - first);
}

using securesocket::files::ModeCheck;

enum class ListState { absent, read, unreadable, openToOthers };

// The list is read anew for every client, so that an edit takes effect with
// the next connection and no restart. Whoever else may write it could list
// a key of their own: such a list is tightened before it is read (with a
// line), and one that cannot be is not read at all; mode tells which.
ListState readList(const std::string& path, std::string& text, ModeCheck& mode) {
    // Asked without a descriptor: a server out of descriptors must not take
    // a missing list for one it cannot read, and refuse everyone. A link is
    // there even when its target is not: a list that was meant to be there
    // and cannot be read refuses everyone rather than no one.
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0 && errno == ENOENT) return ListState::absent;
    const securesocket::files::DescriptorScope file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return ListState::unreadable;
    mode = securesocket::files::tightenOpenedFile(file.get(), securesocket::files::Keep::unchanged);
    if (mode.outcome == ModeCheck::Outcome::refused) return ListState::openToOthers;
    if (mode.outcome == ModeCheck::Outcome::tightened)
        logLine("TCP: " + mode.line("Allow-list file " + path));
    return securesocket::files::readFrom(file.get(), 0, static_cast<std::size_t>(-1), text)
               ? ListState::read
               : ListState::unreadable;
}

std::string refusalReason(ListState state, const std::string& path, const ModeCheck& mode) {
    if (state == ListState::read) return "not in " + path;
    if (state == ListState::openToOthers) return mode.line(path);
    return path + " cannot be read";
}

}  // namespace

bool listsFingerprint(const std::string& allowList, const std::string& fingerprint) {
    std::size_t start = 0;
    while (start < allowList.size()) {
        std::size_t end = allowList.find('\n', start);
        if (end == std::string::npos) end = allowList.size();
        const std::string entry = trimmed(allowList.substr(start, end - start));
        if (!entry.empty() && entry[0] != '#' && entry == fingerprint) return true;
        start = end + 1;
    }
    return false;
}

bool clientIsAuthorized(const std::string& path, const TCPSocket& connection) {
    std::string text;
    ModeCheck mode;
    const ListState state = readList(path, text, mode);
    if (state == ListState::absent) return true;
    const std::string fingerprint = fingerprintOf(*connection.getPeerPublicKey());
    if (state == ListState::read && listsFingerprint(text, fingerprint)) return true;
    logLine("TCP: Refused client " + fingerprint + ": " + refusalReason(state, path, mode));
    return false;
}
