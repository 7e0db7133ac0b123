// SPDX-License-Identifier: MIT
#include "AuthorizedClients.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "Log.h"
#include "TCPSocket.h"

namespace {

const char* const kBlanks = " \t\r";

std::string trimmed(const std::string& line) {
    const std::size_t first = line.find_first_not_of(kBlanks);
    if (first == std::string::npos) return "";
    return line.substr(first, line.find_last_not_of(kBlanks) + 1 - first);
}

enum class ListState { absent, read, unreadable };

// The list is read anew for every client, so that an edit takes effect with
// the next connection and no restart.
ListState readList(const std::string& path, std::string& text) {
    // Asked without a descriptor: a server out of descriptors must not take
    // a missing list for one it cannot read, and refuse everyone. A link is
    // there even when its target is not: a list that was meant to be there
    // and cannot be read refuses everyone rather than no one.
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0 && errno == ENOENT) return ListState::absent;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "re"), std::fclose);
    if (!file) return ListState::unreadable;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, n);
    return std::ferror(file.get()) ? ListState::unreadable : ListState::read;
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
    const ListState state = readList(path, text);
    if (state == ListState::absent) return true;
    const std::string fingerprint = fingerprintOf(*connection.getPeerPublicKey());
    if (state == ListState::read && listsFingerprint(text, fingerprint)) return true;
    logLine("TCP: Refused client " + fingerprint +
            (state == ListState::read ? ": not in " + path : ": " + path + " cannot be read"));
    return false;
}
