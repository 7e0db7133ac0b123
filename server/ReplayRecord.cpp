#include "ReplayRecord.h"

#include <cryptopp/sha.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "Log.h"
#include "TCPSocket.h"

namespace {

constexpr std::size_t kDigestHexSize = 64;

SocketException setUpFailure(const std::string& path) {
    return SocketException("TCP: Could not set up the replay record " + path);
}

SocketException writeFailure(const std::string& path) {
    return SocketException("TCP: Could not write the replay record " + path);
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

// The bytes of the file from offset to its end, or the first limit of them.
bool readFrom(int fd, off_t offset, std::string& text, std::size_t limit = SIZE_MAX) {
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

// An exclusive lock on the whole file for as long as it lives: the servers
// that share the file take turns.
class FileLock {
public:
    explicit FileLock(int fd) : fd(fd) {
        int result;
        do {
            result = ::flock(fd, LOCK_EX);
        } while (result != 0 && errno == EINTR);
        held = result == 0;
    }
    ~FileLock() {
        if (held) ::flock(fd, LOCK_UN);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool ok() const { return held; }

private:
    int fd;
    bool held = false;
};

}  // namespace

std::size_t ReplayRecord::DigestHash::operator()(const Digest& digest) const {
    // The digest is uniformly distributed already.
    std::size_t value;
    std::memcpy(&value, digest.data(), sizeof value);
    return value;
}

ReplayRecord::~ReplayRecord() {
    if (fd >= 0) ::close(fd);
}

void ReplayRecord::open(const std::string& recordPath, const std::string& keyFingerprint) {
    std::lock_guard<std::mutex> lock(mutex);
    path = recordPath;
    seen.clear();
    taken = 0;
    needsLineEnd = false;
    if (fd >= 0) ::close(fd);
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw setUpFailure(path);
    FileLock fileLock(fd);
    pairLine = keyFingerprint + "\n";
    std::string firstLine;
    if (!fileLock.ok() || !readFrom(fd, 0, firstLine, pairLine.size())) throw setUpFailure(path);
    std::size_t tail = 0;
    if (firstLine != pairLine)
        startAfresh();
    else if (!catchUp(tail))
        throw setUpFailure(path);
}

bool ReplayRecord::catchUp(std::size_t& tail) {
    struct stat status {};
    std::string firstLine;
    if (::fstat(fd, &status) != 0 || !readFrom(fd, 0, firstLine, pairLine.size())) return false;
    // Another server has emptied it for a new pair: it is read again from the
    // start. The blocks known so far stay known.
    if (firstLine != pairLine || status.st_size < taken) {
        pairLine = firstLine;
        taken = 0;
    }
    std::string text;
    if (!readFrom(fd, taken, text, static_cast<std::size_t>(status.st_size - taken))) return false;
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

// Emptied and rewritten in place, under the lock: a crash leaves at worst an
// empty or cut-short first line, which the next start takes for a record of
// no pair and starts afresh in turn.
void ReplayRecord::startAfresh() {
    if (::ftruncate(fd, 0) != 0 || ::fchmod(fd, 0600) != 0 || !writeLine(fd, pairLine) || ::fsync(fd) != 0)
        throw setUpFailure(path);
    taken = static_cast<off_t>(pairLine.size());
    needsLineEnd = false;
}

bool ReplayRecord::admit(const std::string& block) {
    Digest digest;
    CryptoPP::SHA256().CalculateDigest(digest.data(), reinterpret_cast<const CryptoPP::byte*>(block.data()),
                                       block.size());
    std::lock_guard<std::mutex> lock(mutex);
    if (seen.count(digest) != 0) return false;
    if (fd < 0) throw writeFailure(path);
    FileLock fileLock(fd);
    std::size_t tail = 0;
    if (!fileLock.ok() || !catchUp(tail))
        throw SocketException("TCP: Could not read the replay record " + path);
    if (seen.count(digest) != 0) return false;  // accepted by another server meanwhile
    // In the file before the session starts: a restart right after, or any
    // other server, must know the block.
    std::string line = needsLineEnd ? "\n" : "";
    line += hexOf(digest.data(), digest.size()) + "\n";
    if (!writeLine(fd, line)) {
        needsLineEnd = true;
        throw writeFailure(path);
    }
    // Everything up to the end is whole lines now, the own one last.
    taken += static_cast<off_t>(tail + line.size());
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
    }
    return false;
}
