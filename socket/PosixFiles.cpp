// SPDX-License-Identifier: MIT
#include "PosixFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Failure.h"
#include "TCPSocket.h"
#include "WriteAll.h"

namespace securesocket::files {

namespace {

// Handles files that several processes may share: it checks and tightens modes on an open
// descriptor, takes flock locks with or without a bounded wait, and replaces a file through a
// temporary one beside it. An inspection gives a ModeCheck, which enforceSafeMode turns into a
// notice or a Failure. LockableFile opens, tightens and then locks, unless the mode was refused. A
// StagedFile is written, then committed by fsync, close and rename; its destructor unlinks what
// was not committed. The flag below is shared by the whole process, and once set it ends bounded
// lock waits as abandoned.
std::atomic<bool> waitsAbandoned{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Short enough that a stop is seen well within a second, long enough that
// a wait costs next to nothing.
constexpr std::chrono::milliseconds kLockRetryPause{5};

// Between a file's name and what makes its temporary file's name unique;
// a leftover without the unique part is removed as well.
const char* const kTemporaryInfix = ".tmp";

// LOCK_NB makes flock return at once, so waiting is left to the caller. Only a signal (EINTR)
// leads to another try here; a lock held elsewhere is busy, and any other error is failed.
LockResult tryOnce(int fd, int operation) {
    for (;;) {
        if (::flock(fd, operation | LOCK_NB) == 0) return LockResult::held;
        if (errno == EWOULDBLOCK) return LockResult::busy;
        if (errno != EINTR) return LockResult::failed;
    }
}

// nanosleep writes the time still left back into left, so a signal does not restart the full
// pause. The whole length goes into the nanoseconds field, so it must stay below one second.
void pause(std::chrono::milliseconds length) {
    timespec left{0, static_cast<long>(std::chrono::nanoseconds(length).count())};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// The process id keeps processes apart and the counter keeps files within one process apart: for
// "key" in process 42 the first name is "key.tmp.42-1".
std::string temporaryNameFor(const std::string& path) {
    static std::atomic<unsigned> count{0};
    return StagedFile::temporaryPrefix(path) + "." + std::to_string(::getpid()) + "-" +
           std::to_string(++count);
}

std::string octalMode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// A secret loses every bit of group and others; any other file only the
// right to write, and the special bits no file of bin/ has a use for.
bool openToOthers(mode_t mode, Keep kept) { return (mode & (kept == Keep::secret ? 077 : 022)) != 0; }
// A secret of mode 0440 becomes 0600, whatever the owner's bits were; another file of mode 0664
// becomes 0664 & 0755 = 0644. The mask also drops the file type bits of st_mode.
mode_t tightened(mode_t mode, Keep kept) { return kept == Keep::secret ? 0600 : mode & 0755; }

}  // namespace

std::string ModeCheck::line(const std::string& file) const {
    switch (outcome) {
        case Outcome::tightened:
            return file + " was open to others (mode " + octalMode(was) + "); now " + octalMode(now);
        case Outcome::refused:
            return file + " is open to others (mode " + octalMode(was) + ") and could not be made " +
                   octalMode(now);
        case Outcome::safe:
            break;
    }
    return "";
}

std::string ModeCheck::foreseen(const std::string& file) const {
    if (outcome == Outcome::safe) return "";
    return file + " is open to others (mode " + octalMode(was) + ")" +
           (outcome == Outcome::tightened ? "; a start makes it " : " and a start could not make it ") +
           octalMode(now);
}

// Changes nothing: the outcome is a forecast from the owner and the effective user, which
// foreseen() can put into words.
ModeCheck inspectOpenedFile(int fd, Keep kept) {
    ModeCheck check;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !openToOthers(st.st_mode, kept)) return check;
    check.was = st.st_mode;
    check.now = tightened(st.st_mode, kept);
    // Only the owner, or a process that may change any file's mode, can.
    const bool mayChange = ::geteuid() == 0 || ::geteuid() == st.st_uid;
    check.outcome = mayChange ? ModeCheck::Outcome::tightened : ModeCheck::Outcome::refused;
    return check;
}

// The forecast is replaced by what fchmod really did. Working on the descriptor changes the very
// file that was opened, even if its path now names another.
ModeCheck tightenOpenedFile(int fd, Keep kept) {
    ModeCheck check = inspectOpenedFile(fd, kept);
    if (check.outcome == ModeCheck::Outcome::safe) return check;
    check.outcome =
        ::fchmod(fd, check.now) == 0 ? ModeCheck::Outcome::tightened : ModeCheck::Outcome::refused;
    return check;
}

void enforceSafeMode(int fd, Keep kept, const std::string& file,
                     const std::function<void(const std::string&)>& notice) {
    enforceSafeMode(tightenOpenedFile(fd, kept), file, notice);
}

void enforceSafeMode(const ModeCheck& check, const std::string& file,
                     const std::function<void(const std::string&)>& notice) {
    if (check.outcome == ModeCheck::Outcome::refused) throw Failure("TCP: " + check.line(file));
    if (check.outcome == ModeCheck::Outcome::tightened) notice("TCP: " + check.line(file));
}

void requireSafeMode(int fd, Keep kept, const std::string& file,
                     const std::function<void(const std::string&)>& notice) {
    atBoundary([&] { enforceSafeMode(fd, kept, file, notice); });
}

void abandonLockWaits() { waitsAbandoned = true; }

FileLock::FileLock(int fd, int operation) : fd(fd) {
    if (fd >= 0) outcome = tryOnce(fd, operation);
}

// The flag is looked at before each try, so a stop is noticed after at most one pause. The
// deadline is checked only after a try, so a bound of zero still makes one attempt.
FileLock::FileLock(int fd, int operation, std::chrono::milliseconds bound) : fd(fd) {
    if (fd < 0) return;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (waitsAbandoned) {
            outcome = LockResult::abandoned;
            return;
        }
        outcome = tryOnce(fd, operation);
        if (outcome != LockResult::busy || std::chrono::steady_clock::now() >= deadline) return;
        pause(kLockRetryPause);
    }
}

FileLock::~FileLock() {
    if (held()) ::flock(fd, LOCK_UN);
}

LockableFile::LockableFile(const std::string& path, int extraFlags, mode_t createMode, Keep kept) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | extraFlags, createMode);
    writable = fd >= 0;
    // flock also works on a read-only descriptor, so a file that may not be written can still be
    // locked; writable tells the two cases apart.
    if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return;
    }
    check = tightenOpenedFile(fd, kept);
}

LockableFile::~LockableFile() {
    // The lock must go before the descriptor is closed, because FileLock's destructor still calls
    // flock on it.
    fileLock.reset();
    if (fd >= 0) ::close(fd);
}

void LockableFile::lock(int operation, std::chrono::milliseconds bound) {
    if (fd >= 0 && check.outcome != ModeCheck::Outcome::refused) fileLock.emplace(fd, operation, bound);
}

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// "key" gives ".", "/key" gives "/" and "a/key" gives "a".
std::string directoryOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

void syncDirectory(const std::string& directory) {
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Appends to text without clearing it, and pread leaves the descriptor's own offset alone.
// Reaching the end before limit is a success; after a failure text keeps what was read so far.
bool readFrom(int fd, off_t offset, std::size_t limit, std::string& text) {
    char buffer[65536];
    std::size_t taken = 0;
    while (taken < limit) {
        ssize_t n = ::pread(fd, buffer, std::min(sizeof buffer, limit - taken), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(buffer, static_cast<std::size_t>(n));
        taken += static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

// A write that fails partway is cut back to the size found at the start, so no partial record
// stays. Other appenders must be kept out meanwhile, or the cut would take their bytes too. errno
// is restored to the write's error for the caller.
bool appendWhole(int fd, const std::string& bytes) {
    struct stat before {};
    if (::fstat(fd, &before) != 0) return false;
    if (writeAll(fd, bytes)) return true;
    const int error = errno;
    while (::ftruncate(fd, before.st_size) != 0 && errno == EINTR) {
    }
    errno = error;
    return false;
}

StagedFile::StagedFile(const std::string& path, bool ownerOnly)
    : path(path), temporary(temporaryNameFor(path)), ownerOnly(ownerOnly) {}

StagedFile::~StagedFile() {
    if (fd >= 0) ::close(fd);
    if (staged) ::unlink(temporary.c_str());
}

// The first call creates the temporary file, and O_EXCL refuses a name that is already there. A
// failure sticks: later writes return false and commit() will not rename.
bool StagedFile::write(const std::string& bytes) {
    if (!staged && !failed) {
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, ownerOnly ? 0600 : 0666);
        staged = fd >= 0;
        failed = !staged || (ownerOnly && ::fchmod(fd, 0600) != 0);
    }
    failed = failed || !writeAll(fd, bytes);
    return !failed;
}

// The data is flushed before the rename, so the new name cannot reach the disk ahead of its
// content. fd is reset even if close failed, so the destructor does not close it again; staged
// stays true until the rename succeeds, so a failure still removes the temporary file.
bool StagedFile::commit() {
    if (!staged || failed) return false;
    const bool flushed = ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    fd = -1;
    if (!flushed || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) return false;
    staged = false;
    syncDirectory(directoryOf(path));
    return true;
}

std::string StagedFile::temporaryPrefix(const std::string& path) { return path + kTemporaryInfix; }

void removeLeftoverTemporaries(const std::string& path) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is taken as the
    // name.
    const std::string prefix = StagedFile::temporaryPrefix(path.substr(path.rfind('/') + 1));
    DIR* entries = ::opendir(directoryOf(path).c_str());
    if (entries == nullptr) return;
    while (const dirent* entry = ::readdir(entries)) {
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0)
            ::unlinkat(::dirfd(entries), entry->d_name, 0);
    }
    ::closedir(entries);
}

}  // namespace securesocket::files
