// SPDX-License-Identifier: MIT
// The library's one set of POSIX file steps, shared by the key files and by
// the programs' own files in bin/: a flock with a deadline, a staged write
// (temporary file, fsync, rename), whole-line appends that never leave a
// part behind, and the check of who else may read or change a file.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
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

// Closes a descriptor when it goes; a negative one is none.
class DescriptorScope {
public:
    explicit DescriptorScope(int fd) : fd(fd) {}
    ~DescriptorScope() {
        if (fd >= 0) ::close(fd);
    }
    DescriptorScope(const DescriptorScope&) = delete;
    DescriptorScope& operator=(const DescriptorScope&) = delete;
    int get() const { return fd; }

private:
    int fd;
};

// What a file of bin/ is kept from. A secret (the private key) is its
// owner's alone: 0600. Every other file (the public key, the replay records,
// the pins, the allow-list, the lock files) may be read by others, but only
// its owner may change it: whoever else could write it could swap the key,
// forget a replay or pin a key of their own.
enum class Keep { secret, unchanged };

// What the check of an open file found.
struct ModeCheck {
    enum class Outcome { safe, tightened, refused };
    Outcome outcome = Outcome::safe;
    mode_t was = 0;
    mode_t now = 0;  // what it was made, or had to be made and could not
    // For file (such as "Pin file bin/known_servers"): "<file> was open to
    // others (mode M); now N", or "<file> is open to others (mode M) and
    // could not be made N". Empty when it was safe.
    std::string line(const std::string& file) const;
    // The same told ahead, for a check that changes nothing: "<file> is open
    // to others (mode M); a start makes it N", or "... and a start could not
    // make it N".
    std::string foreseen(const std::string& file) const;
};

// Takes from group and others what kept forbids on the file fd is open on,
// through fd: the file checked is the one that is read, at the end of any
// link, whatever the path names meanwhile. Refused when the mode cannot be
// changed (another user's file). Only regular files are checked; for others
// and for a descriptor fstat fails on, what reads them says more.
ModeCheck tightenOpenedFile(int fd, Keep kept);
// What tightenOpenedFile would find and do, leaving the file as it is.
ModeCheck inspectOpenedFile(int fd, Keep kept);

// The same for a file opened at a start: a tightening is told through
// notice, with the library's prefix; a file that cannot be tightened is not
// used, and throws the Failure with the line.
void enforceSafeMode(int fd, Keep kept, const std::string& file,
                     const std::function<void(const std::string&)>& notice);
// The same for a check already made.
void enforceSafeMode(const ModeCheck& check, const std::string& file,
                     const std::function<void(const std::string&)>& notice);
// enforceSafeMode for the programs' own files, its Failure thrown as the
// SocketException they handle.
void requireSafeMode(int fd, Keep kept, const std::string& file,
                     const std::function<void(const std::string&)>& notice);

// A file that is locked while it is used (a lock file, the pin file), opened
// the one way all of them are: for reading and writing where it may be,
// created with createMode when it is not there, else for reading only
// (another user's file, a directory that cannot be written); its mode is
// checked through the descriptor right away, and tightened where kept asks
// for it. The lock comes with lock(); it is let go, and the file closed, when
// the object goes.
class LockableFile {
public:
    // extraFlags join O_RDWR | O_CREAT | O_CLOEXEC in the open for writing
    // (O_APPEND, say).
    LockableFile(const std::string& path, int extraFlags, mode_t createMode, Keep kept);
    ~LockableFile();
    LockableFile(const LockableFile&) = delete;
    LockableFile& operator=(const LockableFile&) = delete;

    // A FileLock with a bound, as operation (LOCK_EX or LOCK_SH) asks. Not
    // taken on a file that is not open or whose mode was refused: such a
    // file is not used.
    void lock(int operation, std::chrono::milliseconds bound);

    int get() const { return fd; }
    bool isOpen() const { return fd >= 0; }
    bool isWritable() const { return fd >= 0 && writable; }
    // errno of the open for reading, when neither open succeeded.
    int openError() const { return error; }
    const ModeCheck& mode() const { return check; }
    // failed when no lock was taken.
    LockResult lockResult() const { return fileLock ? fileLock->result() : LockResult::failed; }
    bool held() const { return fileLock && fileLock->held(); }

private:
    int fd = -1;
    bool writable = false;
    int error = 0;
    ModeCheck check;
    // Let go before the file is closed.
    std::optional<FileLock> fileLock;
};

// Whether anything stands at path, a dangling link included: a name that is
// taken, whatever it names.
bool exists(const std::string& path);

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
