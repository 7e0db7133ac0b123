// SPDX-License-Identifier: MIT
#include "ReplayRecord.h"

#include <cryptopp/sha.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "CauseLine.h"
#include "Log.h"
#include "TCPSocket.h"

namespace {

constexpr std::size_t kDigestHexSize = 64;

// Both carry errno as it is when they are made, right after the call that
// failed.
SocketException setUpFailure(const std::string& path) {
    const int error = errno;
    return systemFailure("TCP: Could not set up the replay record " + path, error);
}

SocketException writeFailure(const std::string& path) {
    const int error = errno;
    return systemFailure("TCP: Could not write the replay record " + path, error);
}

std::string hexOf(const unsigned char* bytes, std::size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        hex.push_back(kDigits[bytes[i] >> 4]);
        hex.push_back(kDigits[bytes[i] & 0x0f]);
    }
    return hex;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A line goes out in one write: a record line is short, so a write that
// takes only part of it means the disk is full, and the part left behind is
// skipped as a torn line.
bool writeLine(int fd, const std::string& line) {
    ssize_t n;
    while ((n = ::write(fd, line.data(), line.size())) < 0 && errno == EINTR) {
    }
    return n == static_cast<ssize_t>(line.size());
}

// The bytes of the file from offset on, at most limit of them.
bool readFrom(int fd, off_t offset, std::size_t limit, std::string& text) {
    char buffer[65536];
    while (text.size() < limit) {
        ssize_t n = ::pread(fd, buffer, std::min(sizeof buffer, limit - text.size()), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
    return true;
}

// The lock beside the record, under which it is read, appended to and
// started afresh. Servers that share one bin/ take turns: one started
// together with another would otherwise rename its fresh record over the
// other's, and one admitting a block would not see the block another admits
// at the same moment.
class RecordLock {
public:
    explicit RecordLock(int fd) : fd(fd) {
        while (::flock(fd, LOCK_EX) != 0)
            if (errno != EINTR) return;
        held = true;
    }
    ~RecordLock() {
        if (held) ::flock(fd, LOCK_UN);
    }
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;
    bool isHeld() const { return held; }

private:
    int fd;
    bool held = false;
};

bool sameFile(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

}  // namespace

std::size_t ReplayRecord::DigestHash::operator()(const Digest& digest) const {
    // The digest is uniformly distributed already.
    std::size_t value;
    std::memcpy(&value, digest.data(), sizeof value);
    return value;
}

ReplayRecord::~ReplayRecord() {
    if (fd >= 0) ::close(fd);
    if (lockFd >= 0) ::close(lockFd);
}

void ReplayRecord::open(const std::string& recordPath, const std::string& keyFingerprint) {
    std::lock_guard<std::mutex> lock(mutex);
    path = recordPath;
    seen.clear();
    taken = 0;
    needsLineEnd = false;
    if (lockFd >= 0) ::close(lockFd);
    lockFd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0) throw setUpFailure(path);
    RecordLock recordLock(lockFd);
    if (!recordLock.isHeld()) throw setUpFailure(path);
    if (fd >= 0) ::close(fd);
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) throw setUpFailure(path);
    const std::string header = keyFingerprint + "\n";
    std::string firstLine;
    if (fd >= 0 && !readFrom(fd, 0, header.size(), firstLine)) throw setUpFailure(path);
    if (firstLine != header) {
        startAfresh(keyFingerprint);
        if (fd >= 0) ::close(fd);
        fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
        if (fd < 0) throw setUpFailure(path);
    }
    std::size_t tail = 0;
    if (!catchUp(tail)) throw setUpFailure(path);
}

bool ReplayRecord::catchUp(std::size_t& tail) {
    struct stat onDisk {};
    struct stat opened {};
    if (::stat(path.c_str(), &onDisk) != 0 || ::fstat(fd, &opened) != 0) return false;
    // Another server has started the record afresh, for a new pair, and
    // renamed the new one over it: from now on that one is the record, read
    // from its start. The blocks known so far stay known.
    if (!sameFile(onDisk, opened)) {
        const int renewed = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
        if (renewed < 0) return false;
        ::close(fd);
        fd = renewed;
        taken = 0;
        if (::fstat(fd, &opened) != 0) return false;
    }
    if (opened.st_size < taken) taken = 0;  // cut short by someone else: read it again
    std::string text;
    if (!readFrom(fd, taken, static_cast<std::size_t>(opened.st_size - taken), text)) return false;
    const std::size_t whole = text.rfind('\n') + 1;  // 0 when there is no line end at all
    takeLines(text.substr(0, whole));
    taken += static_cast<off_t>(whole);
    tail = text.size() - whole;
    needsLineEnd = tail > 0;
    return true;
}

// Whole lines; any that is not a digest (the pair's line, a line cut short
// and continued by another) is passed over.
void ReplayRecord::takeLines(const std::string& text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end - start == kDigestHexSize) {
            Digest digest;
            bool valid = true;
            for (std::size_t i = 0; i < digest.size() && valid; ++i) {
                int high = hexValue(text[start + 2 * i]), low = hexValue(text[start + 2 * i + 1]);
                valid = high >= 0 && low >= 0;
                digest[i] = static_cast<unsigned char>(high * 16 + low);
            }
            if (valid) seen.insert(digest);
        }
        start = end + 1;
    }
}

// The new record replaces the old one whole, by a rename, so that a crash
// leaves one or the other.
void ReplayRecord::startAfresh(const std::string& keyFingerprint) {
    needsLineEnd = false;
    const std::string temporary = path + ".tmp." + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    int staged = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (staged < 0) throw setUpFailure(path);
    bool written = writeLine(staged, keyFingerprint + "\n") && ::fsync(staged) == 0;
    if (::close(staged) != 0 || !written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        throw setUpFailure(path);
    }
}

bool ReplayRecord::admit(const std::string& block) {
    Digest digest;
    CryptoPP::SHA256().CalculateDigest(digest.data(), reinterpret_cast<const CryptoPP::byte*>(block.data()),
                                       block.size());
    std::lock_guard<std::mutex> lock(mutex);
    if (seen.count(digest) != 0) return false;
    if (fd < 0) throw writeFailure(path);
    RecordLock recordLock(lockFd);
    std::size_t tail = 0;
    if (!recordLock.isHeld() || !catchUp(tail)) throw writeFailure(path);
    if (seen.count(digest) != 0) return false;  // another server has just admitted it
    // In the file before the session starts: a restart right after, and
    // every other server, must know the block.
    std::string line = needsLineEnd ? "\n" : "";
    line += hexOf(digest.data(), digest.size()) + "\n";
    if (!writeLine(fd, line)) {
        needsLineEnd = true;
        throw writeFailure(path);
    }
    taken += static_cast<off_t>(tail + line.size());  // whole lines up to the end, the own one last
    needsLineEnd = false;
    seen.insert(digest);
    return true;
}

std::size_t ReplayRecord::size() const {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size();
}

bool admitSessionKeyBlock(ReplayRecord& record, const TCPSocket& connection) {
    try {
        if (record.admit(connection.getPeerSessionKeyBlock())) return true;
        logLine("TCP: Refused a replayed session key from client " +
                fingerprintOf(*connection.getPeerPublicKey()));
    } catch (const SocketException& error) {
        logLine(error.getMessage());
        writeCauseOf(error);
    }
    return false;
}
