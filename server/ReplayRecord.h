// SPDX-License-Identifier: MIT
// The record of every client session-key block the server has accepted under
// its key pair. A recorded connection replayed byte for byte carries one of
// these blocks again, and is refused: its frames would otherwise be decrypted
// and echoed under a key the replaying peer holds.
//
// The record lives in memory and in a file, so that it outlives restarts.
// The file's first line is the fingerprint of the key pair it belongs to;
// each further line is the SHA-256 of one accepted 128-byte block, in
// lowercase hex. A record of another pair (a new pair was generated) is
// started afresh.
//
// Servers that share one bin/ share the record. It is read and written only
// under the lock of the file beside it (the record's name with ".lock"), and
// before a block is admitted the lines the others have appended since the
// last look are read in, so that a block accepted by any of them is refused
// by all.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_set>

class TCPSocket;

class ReplayRecord {
public:
    ReplayRecord() = default;
    ~ReplayRecord();
    ReplayRecord(const ReplayRecord&) = delete;
    ReplayRecord& operator=(const ReplayRecord&) = delete;

    // Loads the record at path for the pair with this fingerprint, or starts
    // it empty. Throws SocketException when the file cannot be read or written.
    void open(const std::string& path, const std::string& keyFingerprint);
    // True when block was never accepted before: it is then in the file and
    // in memory. False for a recorded block. Throws SocketException when the
    // file cannot take the block; the block is not accepted then either.
    bool admit(const std::string& block);
    std::size_t size() const;

private:
    using Digest = std::array<unsigned char, 32>;
    struct DigestHash {
        std::size_t operator()(const Digest& digest) const;
    };

    // Reads in the whole lines appended since the last look, from the start
    // of a record another server has started afresh, and gives the length of
    // a line cut short at the end. False when the file cannot be read. The
    // caller holds the record's lock.
    bool catchUp(std::size_t& tail);
    void takeLines(const std::string& text);
    void startAfresh(const std::string& keyFingerprint);

    // The accept loop admits blocks one connection at a time; the lock only
    // keeps the record whole should that ever change.
    mutable std::mutex mutex;
    std::string path;
    int fd = -1;      // open for reading and appending
    int lockFd = -1;  // the lock file beside it
    // The bytes of the file read in so far: whole lines only.
    off_t taken = 0;
    // A line cut short by a crash or a full disk is left behind as it is; the
    // next digest then starts on a line of its own.
    bool needsLineEnd = false;
    std::unordered_set<Digest, DigestHash> seen;
};

// The line that says the client offered a recorded session-key block.
std::string replayedSessionKeyLine(const TCPSocket& connection);

// Admits the session-key block that connection has just unwrapped, with one
// log line for a replayed block or a record that cannot be written.
bool admitSessionKeyBlock(ReplayRecord& record, const TCPSocket& connection);
