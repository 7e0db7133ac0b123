// SPDX-License-Identifier: MIT
#include "ReplayRecord.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "BlockDigest.h"
#include "CauseLine.h"
#include "FailureReason.h"
#include "Internal.h"
#include "PosixFiles.h"
#include "UsableCores.h"

namespace {

using securesocket::hexText;
using securesocket::files::DescriptorScope;
using securesocket::files::exists;
using securesocket::files::FileLock;
using securesocket::files::Keep;
using securesocket::files::LockResult;
using securesocket::files::requireSafeMode;

// An entry: the 16 bytes kept of a block's SHA-256 and a check of them, in
// hex, and a line end. The check makes every changed byte show.
constexpr std::size_t kDigestHexSize = 32;
constexpr std::size_t kCheckHexSize = 8;
constexpr std::size_t kEntrySize = kDigestHexSize + kCheckHexSize + 1;
// Records written before entries had a check: the whole SHA-256 a line.
constexpr std::size_t kUncheckedEntrySize = 64 + 1;
// A fingerprint line is far shorter; a first line without its end within
// this many bytes is no fingerprint.
constexpr std::size_t kHeaderLimit = 128;
// The bulk is read in pieces of this size, never as one string.
constexpr std::size_t kReadPiece = 1 << 20;
// A kept record's name ends in the 32 bytes of its pair's fingerprint.
constexpr std::size_t kFingerprintHexSize = 64;

// Without a why it carries errno as it is when it is made, right after the
// call that failed.
SocketException setUpFailure(const std::string& path, const std::string& why = "") {
    const int error = errno;
    if (why.empty()) return systemFailure("TCP: Could not set up the replay record " + path, error);
    return SocketException("TCP: Could not set up the replay record " + path + ": " + why);
}

std::string replayRecordFileName(const std::string& path) { return "Replay record file " + path; }

SocketException damaged(const std::string& path, const std::string& where) {
    return SocketException("TCP: The replay record " + path + " is damaged (" + where +
                           "); it is left as it is for a look: restore it from a backup or move it away");
}

struct HexTable {
    std::array<signed char, 256> value{};
    HexTable() {
        value.fill(-1);
        for (int i = 0; i < 10; ++i) value['0' + i] = static_cast<signed char>(i);
        for (int i = 0; i < 6; ++i) value['a' + i] = static_cast<signed char>(10 + i);
    }
};
const HexTable kHex;

int hexValue(char c) { return kHex.value[static_cast<unsigned char>(c)]; }

bool allHex(const char* text, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
        if (hexValue(text[i]) < 0) return false;
    return true;
}

// FNV-1a: each step is a bijection of the state, so bytes that differ in one
// place always give another check.
std::uint32_t checkOf(const unsigned char* bytes, std::size_t size) {
    std::uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 16777619u;
    return hash;
}

std::uint32_t checkOf(const std::string& text) {
    return checkOf(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

std::array<unsigned char, 16> bytesOf(const Digest16& digest) {
    std::array<unsigned char, 16> bytes;
    for (int i = 0; i < 8; ++i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(digest.high >> (56 - 8 * i));
        bytes[static_cast<std::size_t>(8 + i)] = static_cast<unsigned char>(digest.low >> (56 - 8 * i));
    }
    return bytes;
}

std::uint64_t hexNumber(const char* text, std::size_t digits) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < digits; ++i)
        value = (value << 4) | static_cast<std::uint64_t>(hexValue(text[i]));
    return value;
}

std::string checkText(std::uint32_t check) {
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(check >> 24), static_cast<unsigned char>(check >> 16),
        static_cast<unsigned char>(check >> 8), static_cast<unsigned char>(check)};
    return hexText(bytes, sizeof bytes);
}

// The first 16 bytes of a line of 32 hex digits or more.
Digest16 digestFromHex(const char* line) { return Digest16{hexNumber(line, 16), hexNumber(line + 16, 16)}; }

// One entry of the file, its line end included; false for any other bytes.
bool parseEntry(const char* line, Digest16& digest) {
    if (line[kEntrySize - 1] != '\n' || !allHex(line, kEntrySize - 1)) return false;
    digest = digestFromHex(line);
    const auto bytes = bytesOf(digest);
    return hexNumber(line + kDigestHexSize, kCheckHexSize) == checkOf(bytes.data(), bytes.size());
}

std::string entryOf(const Digest16& digest) {
    const auto bytes = bytesOf(digest);
    return hexText(bytes.data(), bytes.size()) + checkText(checkOf(bytes.data(), bytes.size())) + "\n";
}

std::string headerOf(const std::string& keyFingerprint) {
    return keyFingerprint + " " + checkText(checkOf(keyFingerprint)) + "\n";
}

// The pair a record's first line names, and whether the record is of the
// kind written before lines had checks; nothing for a damaged line.
struct Owner {
    std::string fingerprint;
    bool unchecked = false;
};
std::optional<Owner> ownerOf(const std::string& line) {
    const std::size_t blank = line.find(' ');
    if (blank == std::string::npos)
        return securesocket::isFingerprintText(line) ? std::optional<Owner>(Owner{line, true}) : std::nullopt;
    const std::string fingerprint = line.substr(0, blank);
    if (!securesocket::isFingerprintText(fingerprint) || line.size() != blank + 1 + kCheckHexSize ||
        !allHex(line.data() + blank + 1, kCheckHexSize) ||
        hexNumber(line.data() + blank + 1, kCheckHexSize) != checkOf(fingerprint))
        return std::nullopt;
    return Owner{fingerprint, false};
}

off_t sizeOf(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_size : -1;
}

// The first line of the file at fd without its line end; nothing when there
// is no whole first line within kHeaderLimit bytes.
std::optional<std::string> firstLine(int fd) {
    std::string text;
    if (!securesocket::files::readFrom(fd, 0, kHeaderLimit, text)) return std::nullopt;
    const std::size_t end = text.find('\n');
    if (end == std::string::npos) return std::nullopt;
    return text.substr(0, end);
}

std::string countText(std::size_t count) { return std::to_string(count); }

constexpr std::chrono::seconds kFillWindow{60};

// What every line about the record's fill ends with.
const char* const kFillAdvice =
    "; strangers' key exchanges can add thousands of entries a second (docs/security.md): rotate the key "
    "pair, raise replay-record-limit, or move clients to TLS (tls-port), which needs no record";

std::string rateText(double perSecond) {
    char text[32];
    std::snprintf(text, sizeof text, perSecond < 10 ? "%.1f" : "%.0f", perSecond);
    return text;
}

std::string durationText(double seconds) {
    char text[48];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "about %.1f hours", seconds / 3600);
    else if (seconds >= 60)
        std::snprintf(text, sizeof text, "about %.0f minutes", seconds / 60);
    else
        std::snprintf(text, sizeof text, "less than a minute");
    return text;
}

// A large record is read and sorted by a few threads at once; a small one by
// the starting thread alone.
unsigned loadThreads(std::size_t entries) {
    constexpr std::size_t kEntriesPerThread = 1'000'000;
    constexpr unsigned kMostThreads = 4;
    const unsigned cores = securesocket::cores::usableCores();
    return static_cast<unsigned>(
        std::min<std::size_t>({kMostThreads, cores, 1 + entries / kEntriesPerThread}));
}

}  // namespace

ReplayRecord::~ReplayRecord() {
    if (fd >= 0) ::close(fd);
    if (lockFd >= 0) ::close(lockFd);
}

std::string ReplayRecord::headerLine(const std::string& keyFingerprint) { return headerOf(keyFingerprint); }

std::string ReplayRecord::entryLine(const Digest16& digest) { return entryOf(digest); }

std::string ReplayRecord::keptPathFor(const std::string& path, const std::string& keyFingerprint) {
    return path + "." + securesocket::fingerprintHex(keyFingerprint);
}

bool ReplayRecord::isKeptName(const std::string& current, const std::string& name) {
    const std::string prefix = current.substr(current.rfind('/') + 1) + ".";
    return name.size() == prefix.size() + kFingerprintHexSize &&
           name.compare(0, prefix.size(), prefix) == 0 &&
           allHex(name.data() + prefix.size(), kFingerprintHexSize);
}

ReplayRecord::Contents ReplayRecord::readWhole(const std::string& path) {
    const DescriptorScope file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) throw setUpFailure(path);
    const std::optional<std::string> line = firstLine(file.get());
    const std::optional<Owner> owner = line ? ownerOf(*line) : std::nullopt;
    if (!owner) throw damaged(path, "its first line");
    Contents contents{owner->fingerprint, "", 0};
    const std::size_t entrySize = owner->unchecked ? kUncheckedEntrySize : kEntrySize;
    const off_t end = sizeOf(file.get());
    std::string piece;
    for (off_t at = static_cast<off_t>(line->size() + 1); end - at >= static_cast<off_t>(entrySize);) {
        piece.clear();
        const auto want =
            static_cast<std::size_t>(std::min<off_t>(end - at, kReadPiece)) / entrySize * entrySize;
        if (!securesocket::files::readFrom(file.get(), at, want, piece) || piece.size() < entrySize)
            throw setUpFailure(path, systemErrorText(errno));
        const std::size_t whole = piece.size() / entrySize * entrySize;
        for (std::size_t i = 0; i < whole; i += entrySize) {
            Digest16 digest;
            const char* entry = piece.data() + i;
            // A record without checks could hold a line that is no digest
            // after a full disk; it is passed over, as its conversion does.
            if (owner->unchecked ? entry[entrySize - 1] != '\n' || !allHex(entry, entrySize - 1)
                                 : !parseEntry(entry, digest)) {
                if (owner->unchecked) continue;
                throw damaged(
                    path,
                    "line " +
                        std::to_string(
                            2 + (static_cast<std::size_t>(at - static_cast<off_t>(line->size() + 1)) + i) /
                                    entrySize));
            }
            contents.digestsHex.append(entry, kDigestHexSize);
            ++contents.entries;
        }
        at += static_cast<off_t>(whole);
    }
    return contents;
}

void ReplayRecord::open(const std::string& recordPath, const std::string& keyFingerprint,
                        std::size_t maxEntries, const Notice& tell) {
    std::lock_guard<std::mutex> guard(mutex);
    path = recordPath;
    limit = maxEntries;
    notice = tell;
    lockFd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0) throw setUpFailure(path);
    requireSafeMode(lockFd, Keep::unchanged, "Lock file " + path + ".lock", notice);
    off_t bulkEnd = 0;
    {
        FileLock lock(lockFd, LOCK_EX, kOpenLockBound);
        requireHeld(lock);
        checkKeptRecords();
        selectOwnRecord(keyFingerprint);
        bulkEnd = sizeOf(fd);
        if (bulkEnd < 0) throw setUpFailure(path);
    }
    // Others append while the bulk is read; whole lines only, and this
    // server's reading stops at the size it saw under the lock.
    taken = static_cast<off_t>(headerSize);
    seen.reserve(static_cast<std::size_t>(bulkEnd - taken) / kEntrySize + DigestSet::kTailSize);
    const unsigned threads = loadThreads(static_cast<std::size_t>(bulkEnd - taken) / kEntrySize);
    if (const std::size_t line = takeBulk(bulkEnd, threads))
        throw damaged(path, "line " + std::to_string(line));
    seen.finishBulk(threads);
    FileLock lock(lockFd, LOCK_EX, kOpenLockBound);
    requireHeld(lock);
    const off_t end = sizeOf(fd);
    if (const std::size_t line = takeLines(end)) throw damaged(path, "line " + std::to_string(line));
    if (!cutBackTornEntry(end)) throw damaged(path, "line " + std::to_string(lineAt(taken)));
    fillWindowStart = std::chrono::steady_clock::now();
    fillWindowEntries = seen.size();
    warnWhenNearTheLimit();
}

void ReplayRecord::requireHeld(const FileLock& lock) const {
    if (lock.result() == LockResult::busy) throw setUpFailure(path, path + ".lock is held by another server");
    if (!lock.held()) throw setUpFailure(path);
}

// Under the lock. The record at path belongs to this pair, or to another,
// which then keeps it under its own name while this pair's record, kept
// earlier or started now, takes the path.
void ReplayRecord::selectOwnRecord(const std::string& keyFingerprint) {
    headerSize = headerOf(keyFingerprint).size();
    openOwnFile();
    if (fd >= 0) {
        const std::optional<std::string> line = firstLine(fd);
        if (line && *line + "\n" == headerOf(keyFingerprint)) return;
        const std::optional<Owner> owner = line ? ownerOf(*line) : std::nullopt;
        if (!owner) throw damaged(path, "its first line");
        if (owner->fingerprint == keyFingerprint) {
            if (owner->unchecked) convertUncheckedRecord(keyFingerprint);
            return;
        }
        const std::string aside = keptPathFor(path, owner->fingerprint);
        if (exists(aside)) throw setUpFailure(path, "the record of its pair is also " + aside);
        ::close(fd);
        fd = -1;
        if (::rename(path.c_str(), aside.c_str()) != 0) throw setUpFailure(path, systemErrorText(errno));
        notice("TCP: Replay record of key pair " + owner->fingerprint + " kept as " + aside);
    }
    const std::string kept = keptPathFor(path, keyFingerprint);
    if (exists(kept)) {
        if (::rename(kept.c_str(), path.c_str()) != 0) throw setUpFailure(path, systemErrorText(errno));
        notice("TCP: Replay record of key pair " + keyFingerprint + " taken up again from " + kept);
    } else {
        startRecord(keyFingerprint, "");
        notice("TCP: Started a replay record for key pair " + keyFingerprint + " in " + path);
    }
    securesocket::files::syncDirectory(securesocket::files::directoryOf(path));
    selectOwnRecord(keyFingerprint);
}

// The file at the path, checked before a line of it is read; fd stays -1
// when there is none.
void ReplayRecord::openOwnFile() {
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) throw setUpFailure(path, systemErrorText(errno));
    if (fd >= 0) requireSafeMode(fd, Keep::unchanged, replayRecordFileName(path), notice);
}

// Under the lock. The records of other pairs are read only when their pair
// returns, but whoever may write them meanwhile could forget its sessions:
// each is checked now. One that cannot be opened is left to that return.
void ReplayRecord::checkKeptRecords() const {
    const std::string directory = securesocket::files::directoryOf(path);
    const std::string prefix = path.substr(path.rfind('/') + 1) + ".";
    DIR* entries = ::opendir(directory.c_str());
    if (entries == nullptr) return;
    const std::unique_ptr<DIR, int (*)(DIR*)> scope(entries, ::closedir);
    while (const dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        if (!isKeptName(path, name)) continue;
        const DescriptorScope kept(
            ::openat(::dirfd(entries), name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (kept.get() >= 0)
            requireSafeMode(kept.get(), Keep::unchanged,
                            replayRecordFileName(path + name.substr(prefix.size() - 1)), notice);
    }
}

// Writes the record anew, with its first line and the entries given, in
// place of whatever is at the path.
void ReplayRecord::startRecord(const std::string& keyFingerprint, const std::string& entries) {
    securesocket::files::StagedFile fresh(path, true);
    if (!fresh.write(headerOf(keyFingerprint) + entries) || !fresh.commit())
        throw setUpFailure(path, systemErrorText(errno));
}

// A record written before lines had checks, read line by line (a line that
// is no digest, as those records could hold after a full disk, is passed
// over) and written again with checks.
void ReplayRecord::convertUncheckedRecord(const std::string& keyFingerprint) {
    std::string entries, piece;
    const off_t end = sizeOf(fd);
    for (off_t at = static_cast<off_t>(keyFingerprint.size() + 1); at < end;) {
        piece.clear();
        if (!securesocket::files::readFrom(fd, at, kReadPiece, piece) || piece.empty())
            throw setUpFailure(path, systemErrorText(errno));
        std::size_t start = 0;
        for (std::size_t lineEnd; (lineEnd = piece.find('\n', start)) != std::string::npos;
             start = lineEnd + 1)
            if (lineEnd - start == kUncheckedEntrySize - 1 &&
                allHex(piece.data() + start, kUncheckedEntrySize - 1))
                entries += entryOf(digestFromHex(piece.data() + start));
        if (start == 0) break;  // a last line cut short
        at += static_cast<off_t>(start);
    }
    ::close(fd);
    fd = -1;
    startRecord(keyFingerprint, entries);
    notice("TCP: Replay record " + path + " written again with a check on every line");
    openOwnFile();
    if (fd < 0) throw setUpFailure(path, systemErrorText(ENOENT));
}

std::size_t ReplayRecord::takeLines(off_t end) {
    std::string piece;
    while (end - taken >= static_cast<off_t>(kEntrySize)) {
        piece.clear();
        const auto want = static_cast<std::size_t>(std::min<off_t>(end - taken, kReadPiece));
        if (!securesocket::files::readFrom(fd, taken, want, piece))
            throw setUpFailure(path, systemErrorText(errno));
        const std::size_t whole = piece.size() / kEntrySize * kEntrySize;
        if (whole == 0) break;
        for (std::size_t at = 0; at < whole; at += kEntrySize) {
            Digest16 digest;
            if (!parseEntry(piece.data() + at, digest)) return lineAt(taken + static_cast<off_t>(at));
            if (!seen.contains(digest)) seen.insert(digest);
        }
        taken += static_cast<off_t>(whole);
    }
    return 0;
}

// Entries have one size, so each thread reads and parses a range of its own
// straight into its slots of the array.
std::size_t ReplayRecord::takeBulk(off_t end, unsigned threads) {
    const std::size_t count = static_cast<std::size_t>(end - taken) / kEntrySize;
    Digest16* slots = seen.bulkSlots(count);
    std::vector<std::size_t> damage(threads, 0);
    std::vector<int> readError(threads, 0);
    auto takeRange = [&](unsigned part) {
        const std::size_t last = count * (part + 1) / threads;
        std::string piece;
        for (std::size_t at = count * part / threads; at < last;) {
            const std::size_t n = std::min(last - at, kReadPiece / kEntrySize);
            const off_t offset = taken + static_cast<off_t>(at * kEntrySize);
            piece.clear();
            if (!securesocket::files::readFrom(fd, offset, n * kEntrySize, piece) ||
                piece.size() != n * kEntrySize) {
                readError[part] = errno != 0 ? errno : EIO;
                return;
            }
            for (std::size_t i = 0; i < n; ++i) {
                if (!parseEntry(piece.data() + i * kEntrySize, slots[at + i])) {
                    damage[part] = lineAt(offset + static_cast<off_t>(i * kEntrySize));
                    return;
                }
            }
            at += n;
        }
    };
    std::vector<std::thread> helpers;
    for (unsigned part = 1; part < threads; ++part) helpers.emplace_back(takeRange, part);
    takeRange(0);
    for (std::thread& helper : helpers) helper.join();
    for (unsigned part = 0; part < threads; ++part) {
        if (readError[part] != 0) throw setUpFailure(path, systemErrorText(readError[part]));
        if (damage[part] != 0) return damage[part];
    }
    taken += static_cast<off_t>(count * kEntrySize);
    return 0;
}

std::size_t ReplayRecord::lineAt(off_t offset) const {
    return 2 + static_cast<std::size_t>(offset - static_cast<off_t>(headerSize)) / kEntrySize;
}

bool ReplayRecord::cutBackTornEntry(off_t end) {
    if (end == taken) return true;
    std::string rest;
    if (!securesocket::files::readFrom(fd, taken, static_cast<std::size_t>(end - taken), rest)) return false;
    // Shorter than an entry and all digits: a write cut short by a crash.
    // Anything else in its place is damage.
    if (!allHex(rest.data(), rest.size()) || ::ftruncate(fd, taken) != 0) return false;
    notice("TCP: Cut back a last entry of the replay record " + path + " that was cut short");
    return true;
}

bool ReplayRecord::catchUp() {
    try {
        const off_t end = sizeOf(fd);
        return end >= taken && takeLines(end) == 0 && cutBackTornEntry(end);
    } catch (const SocketException&) {
        return false;
    }
}

// The caller holds the mutex, for these three.
void ReplayRecord::noteFill(std::chrono::steady_clock::time_point now) {
    if (now - fillWindowStart < kFillWindow) return;
    previousMinuteRate = static_cast<double>(seen.size() - fillWindowEntries) /
                         std::chrono::duration<double>(now - fillWindowStart).count();
    fillWindowStart = now;
    fillWindowEntries = seen.size();
}

// Entries a second lately: over the minute before, while the current one
// has hardly begun, else over the current one (a second at least).
double ReplayRecord::recentFillRate(std::chrono::steady_clock::time_point now) const {
    const auto elapsed = now - fillWindowStart;
    if (previousMinuteRate >= 0 && elapsed < kFillWindow / 6) return previousMinuteRate;
    const double seconds = std::max(1.0, std::chrono::duration<double>(elapsed).count());
    return static_cast<double>(seen.size() - fillWindowEntries) / seconds;
}

void ReplayRecord::warnWhenNearTheLimit() {
    if (warned || seen.size() < limit / 5 * 4) return;
    warned = true;
    const double rate = recentFillRate(std::chrono::steady_clock::now());
    std::string pace;
    if (rate > 0)
        pace = "; at the " + rateText(rate) + " entries a second it took lately it is full in " +
               durationText(static_cast<double>(limit - seen.size()) / rate);
    notice("TCP: The replay record " + path + " holds " + countText(seen.size()) +
           " entries, 80 % of its limit of " + countText(limit) +
           " (replay-record-limit): rotate the key pair soon" + pace + kFillAdvice);
}

ReplayRecord::Admission ReplayRecord::admit(const std::string& block) {
    const Digest16 digest = shortBlockDigest(block);
    std::lock_guard<std::mutex> guard(mutex);
    if (seen.contains(digest)) return Admission::replayed;
    if (fd < 0) return Admission::failed;
    FileLock lock(lockFd, LOCK_EX);
    if (lock.result() == LockResult::busy) return Admission::busy;
    if (!lock.held() || !catchUp()) return Admission::failed;
    if (seen.contains(digest)) return Admission::replayed;  // another server has just admitted it
    if (seen.size() >= limit) return Admission::full;
    // In the file before the session starts: a restart right after, and
    // every other server, must know the block.
    const std::string line = entryOf(digest);
    if (!securesocket::files::appendWhole(fd, line)) return Admission::failed;
    taken += static_cast<off_t>(line.size());
    seen.insert(digest);
    noteFill(std::chrono::steady_clock::now());
    warnWhenNearTheLimit();
    return Admission::admitted;
}

std::size_t ReplayRecord::size() const {
    std::lock_guard<std::mutex> guard(mutex);
    return seen.size();
}
