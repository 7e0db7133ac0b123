// SPDX-License-Identifier: MIT
// The record of every client session-key block the server has accepted under
// its key pair. A recorded connection replayed byte for byte carries one of
// these blocks again, and is refused: its frames would otherwise be decrypted
// and echoed under a key the replaying peer holds.
//
// There is one record per key pair, and none is ever discarded, since a pair
// that returns (a roll-back) would otherwise accept every session recorded
// under it again. The current pair's record is the file at the path; the
// record of any other pair is kept beside it, named after the path, a full
// stop and the hex of the pair's fingerprint. The file's first line is the
// pair's fingerprint, a blank and a check of it; each further line is the
// first 16 bytes of the SHA-256 of one accepted 128-byte block and a check of
// them, all in lower-case hex. The checks make damage show: a record whose
// lines do not match their checks is never taken for another pair's, nor
// started afresh. Records written before lines had checks are written again
// with them when their pair opens them.
//
// Servers that share one bin/ share the records. They append under the lock
// beside the current one (the path and ".lock"), whole lines only, and read
// the lines the others have appended before a block is admitted, so that a
// block accepted by any of them is refused by all. A server keeps the file of
// its own pair open, whatever its name becomes, so a server still on an old
// pair never writes into the record of a new one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "DigestSet.h"
#include "TCPSocket.h"

namespace securesocket::files {
class FileLock;
}

class ReplayRecord {
public:
    using Notice = std::function<void(const std::string& line)>;
    // Entries per pair: 20 million digests are 320 MB in memory and
    // 820 MB on disk.
    static constexpr std::size_t kDefaultLimit = 20'000'000;
    // How long open waits for the lock of a neighbour.
    static constexpr std::chrono::seconds kOpenLockBound{10};

    enum class Admission {
        admitted,  // new: now in the file and in memory
        replayed,  // recorded before, by this server or another
        busy,      // another server holds the lock: try again soon (the caller's to do)
        full,      // the record holds its limit of entries
        failed,    // the file cannot take the block (a full disk, say)
    };

    ReplayRecord() = default;
    ~ReplayRecord();
    ReplayRecord(const ReplayRecord&) = delete;
    ReplayRecord& operator=(const ReplayRecord&) = delete;

    // Finds the record of the pair with this fingerprint at path, or the one
    // kept under its own name, or starts it (with a line to notice). Throws
    // SocketException when the record cannot be read or set up, or when it is
    // damaged other than in a last line cut short, which is cut back.
    void open(
        const std::string& path, const std::string& keyFingerprint, std::size_t limit = kDefaultLimit,
        const Notice& notice = [](const std::string&) {});
    // Never waits for the lock.
    Admission admit(const std::string& block);
    std::size_t size() const;

    // The lines of the file, for tools that write a record of their own.
    static std::string headerLine(const std::string& keyFingerprint);
    static std::string entryLine(const Digest16& digest);
    // The record of the pair with this fingerprint, while another is current.
    static std::string keptPathFor(const std::string& path, const std::string& keyFingerprint);
    // Whether name (without its directory) is that of a record kept beside
    // the one named current.
    static bool isKeptName(const std::string& current, const std::string& name);

    // A record read whole for its move into the replay store: its pair and
    // the 16 bytes kept of each entry, as 32 hex digits each. A last line
    // cut short was never admitted and is passed over. Throws
    // SocketException when it cannot be read or is damaged.
    struct Contents {
        std::string keyFingerprint;
        std::string digestsHex;
        std::size_t entries = 0;
    };
    static Contents readWhole(const std::string& path);

private:
    // Throws the start's failure unless lock is held.
    void requireHeld(const securesocket::files::FileLock& lock) const;
    void selectOwnRecord(const std::string& keyFingerprint);
    void openOwnFile();
    void checkKeptRecords() const;
    void startRecord(const std::string& keyFingerprint, const std::string& entries);
    void convertUncheckedRecord(const std::string& keyFingerprint);
    // Take the whole entries from taken up to end, one by one or in bulk on
    // threads threads; the line number of the first damaged one, or 0. A
    // read that fails throws. What is left is shorter than an entry.
    std::size_t takeLines(off_t end);
    std::size_t takeBulk(off_t end, unsigned threads);
    std::size_t lineAt(off_t offset) const;
    // Under the lock: the bytes from taken to end, shorter than an entry, are
    // cut back when they are the start of one. False for any other bytes.
    bool cutBackTornEntry(off_t end);
    // Under the lock: the lines appended since the last look, and a last line
    // cut short cut back. False when the file cannot be read or is damaged.
    bool catchUp();
    void noteFill(std::chrono::steady_clock::time_point now);
    double recentFillRate(std::chrono::steady_clock::time_point now) const;
    void warnWhenNearTheLimit();

    mutable std::mutex mutex;
    std::string path;
    std::size_t limit = kDefaultLimit;
    Notice notice;
    int fd = -1;      // this pair's record, open for reading and appending
    int lockFd = -1;  // the lock file beside the current record
    std::size_t headerSize = 0;
    // The bytes of the file read in so far: whole lines only.
    off_t taken = 0;
    bool warned = false;
    // The record's growth, which the line at 80 % tells: the entries when
    // the current minute began, and the rate of the minute before.
    std::chrono::steady_clock::time_point fillWindowStart{};
    std::size_t fillWindowEntries = 0;
    double previousMinuteRate = -1;
    DigestSet seen;
};
