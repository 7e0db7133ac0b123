// SPDX-License-Identifier: MIT
// The library's one set of POSIX file steps, shared by the key files and by
// the programs' own files in bin/: a flock with a deadline, a staged write
// (temporary file, fsync, rename) and whole-line appends that never leave a
// part behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace securesocket::files {

// Makes every lock wait of the process, now and later, give up at its next
// look. Touches one lock-free atomic only, so a signal handler and a stop
// from any thread may call it.
void abandonLockWaits();

enum class LockResult { held, busy, abandoned, failed };

// A flock on an open descriptor, released when the object goes (or with the
// descriptor). The constructors never wait longer than they are told.
class FileLock {
public:
    // operation is LOCK_EX or LOCK_SH. One try, never waiting: busy when
    // another holder has it.
    FileLock(int fd, int operation);
    // Tries again every few milliseconds until bound has passed (busy) or
    // the waits are abandoned.
    FileLock(int fd, int operation, std::chrono::milliseconds bound);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    LockResult result() const { return outcome; }
    bool held() const { return outcome == LockResult::held; }

private:
    int fd;
    LockResult outcome = LockResult::failed;
};

// The directory part of path ("." for a bare name).
std::string directoryOf(const std::string& path);
// Makes the renames and creations in directory durable; failures pass.
void syncDirectory(const std::string& directory);

// The bytes of fd from offset on, at most limit of them, appended to text.
bool readFrom(int fd, off_t offset, std::size_t limit, std::string& text);

// Appends bytes at the end of fd (opened with O_APPEND) whole or not at all:
// a write cut short (a full disk) is cut back to the size before it, so no
// reader ever meets a part of it. The caller holds the file's lock.
bool appendWhole(int fd, const std::string& bytes);

// A file replaced so that no reader, and no crash, ever sees it half-written:
// the bytes go to a temporary file in the same directory, named after the
// process and a count, flushed, and renamed over the path only by commit. A
// file that is never committed (a failure, an exception) leaves nothing.
class StagedFile {
public:
    // ownerOnly: mode 0600 from its creation on, else 0666 less the umask.
    StagedFile(const std::string& path, bool ownerOnly);
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Adds bytes to the temporary file, made on the first call. False when
    // it cannot be made or take them.
    bool write(const std::string& bytes);
    // Flushes it, renames it into place and syncs the directory. False on
    // failure, which leaves the old file as it was.
    bool commit();

    // What every staged name of path starts with, for clearing leftovers.
    static std::string temporaryPrefix(const std::string& path);

private:
    std::string path;
    std::string temporary;
    bool ownerOnly;
    int fd = -1;
    bool staged = false;
    bool failed = false;
};

// Removes the temporary files that starts killed before their commit left
// beside path. Only for a caller that holds the lock of every writer of path.
void removeLeftoverTemporaries(const std::string& path);

}  // namespace securesocket::files
