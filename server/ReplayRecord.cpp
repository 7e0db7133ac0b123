#include "ReplayRecord.h"

#include <cryptopp/sha.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Log.h"
#include "TCPSocket.h"

namespace {

constexpr std::size_t kDigestHexSize = 64;

SocketException setUpFailure(const std::string& path) {
    return SocketException("TCP: Could not set up the replay record " + path);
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

// The whole file, or nothing when there is none; throws when it is there
// but cannot be read.
bool readWhole(const std::string& path, std::string& text) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return false;
        throw setUpFailure(path);
    }
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            throw setUpFailure(path);
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

// Servers started together in one bin/ read and start afresh the same record:
// one at a time, or one would rename its fresh record over the other's.
class RecordLock {
public:
    explicit RecordLock(const std::string& recordPath)
        : fd(::open((recordPath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd < 0) throw setUpFailure(recordPath);
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(fd);
                throw setUpFailure(recordPath);
            }
        }
    }
    ~RecordLock() { ::close(fd); }
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;

private:
    int fd;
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
    RecordLock recordLock(path);
    std::string text;
    const std::string header = keyFingerprint + "\n";
    if (readWhole(path, text) && text.compare(0, header.size(), header) == 0) {
        load(text);
    } else {
        startAfresh(keyFingerprint);
    }
    if (fd >= 0) ::close(fd);
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) throw setUpFailure(path);
}

void ReplayRecord::load(const std::string& text) {
    std::size_t start = text.find('\n') + 1;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            needsLineEnd = true;  // a torn last line: never a whole digest
            break;
        }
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
        ::unlink(temporary.c_str());
        throw setUpFailure(path);
    }
}

bool ReplayRecord::admit(const std::string& block) {
    Digest digest;
    CryptoPP::SHA256().CalculateDigest(digest.data(), reinterpret_cast<const CryptoPP::byte*>(block.data()),
                                       block.size());
    std::lock_guard<std::mutex> lock(mutex);
    if (seen.count(digest) != 0) return false;
    // In the file before the session starts: a restart right after must
    // still know the block.
    std::string line = needsLineEnd ? "\n" : "";
    line += hexOf(digest.data(), digest.size()) + "\n";
    if (fd < 0 || !writeLine(fd, line)) {
        needsLineEnd = true;
        throw SocketException("TCP: Could not write the replay record " + path);
    }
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
