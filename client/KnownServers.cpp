// SPDX-License-Identifier: MIT
#include "KnownServers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "Console.h"
#include "WriteAll.h"

namespace {

// Holds the file open, and its lock, until it goes out of scope.
class LockedFile {
public:
    explicit LockedFile(const std::string& path) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) {
            writable = false;
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        }
        if (fd < 0) openError = errno;
        if (fd >= 0) {
            while (::flock(fd, writable ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
            }
        }
    }
    ~LockedFile() {
        if (fd >= 0) ::close(fd);  // releases the lock
    }
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;

    bool isOpen() const { return fd >= 0; }
    // Neither there nor creatable, as in a directory that is not writable.
    bool isMissing() const { return fd < 0 && openError == ENOENT; }
    bool isWritable() const { return fd >= 0 && writable; }

    bool readAll(std::string& text) const {
        char buffer[4096];
        for (off_t offset = 0;;) {
            ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) return true;
            text.append(buffer, static_cast<std::size_t>(n));
            offset += n;
        }
    }

    // One write, so that even without the lock an entry could not tear.
    bool append(const std::string& bytes) const {
        ssize_t n;
        while ((n = ::write(fd, bytes.data(), bytes.size())) < 0 && errno == EINTR) {
        }
        return n == static_cast<ssize_t>(bytes.size());
    }

private:
    int fd = -1;
    int openError = 0;
    bool writable = true;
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

}  // namespace

PinLookup lookUpServer(const std::string& knownServers, const std::string& host, int port,
                       const std::string& fingerprint) {
    PinLookup result;
    std::istringstream lines(knownServers);
    std::string line;
    const std::string portText = std::to_string(port);
    for (int number = 1; std::getline(lines, line); ++number) {
        std::istringstream fields(line);
        std::string entryHost, entryPort, entryFingerprint, extra;
        if (line.empty() || line[0] == '#') continue;
        if (!(fields >> entryHost >> entryPort >> entryFingerprint) || (fields >> extra)) continue;
        if (entryHost != host || entryPort != portText) continue;
        if (entryFingerprint == fingerprint) return {PinLookup::Outcome::pinned, 0, ""};
        if (result.outcome == PinLookup::Outcome::unknown) {
            result = {PinLookup::Outcome::mismatch, number, entryFingerprint};
        }
    }
    return result;
}

std::string knownServerEntry(const std::string& host, int port, const std::string& fingerprint) {
    return host + " " + std::to_string(port) + " " + fingerprint + "\n";
}

bool serverKeyIsPinned(const std::string& path, const std::string& host, int port,
                       const std::string& fingerprint) {
    LockedFile file(path);
    std::string text;
    if (file.isOpen() ? !file.readAll(text) : !file.isMissing()) {
        writeLine("Could not read " + path);
        return false;
    }
    const PinLookup found = lookUpServer(text, host, port, fingerprint);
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
