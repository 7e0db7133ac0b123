// SPDX-License-Identifier: MIT
#include "RecordTakeOver.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "FailureReason.h"
#include "PosixFiles.h"
#include "ReplayRecord.h"
#include "TCPSocket.h"

namespace recordtakeover {

namespace {

using securesocket::files::directoryOf;
using securesocket::files::exists;

const char* const kMarkerStart = "replay-store = ";
constexpr std::chrono::seconds kLockBound{10};

// The current record first, then the kept ones, by name.
std::vector<std::string> recordsBeside(const std::string& recordPath) {
    std::vector<std::string> found;
    if (exists(recordPath)) found.push_back(recordPath);
    const std::string directory = directoryOf(recordPath);
    DIR* entries = ::opendir(directory.c_str());
    if (entries == nullptr) return found;
    const std::unique_ptr<DIR, int (*)(DIR*)> scope(entries, ::closedir);
    while (const dirent* entry = ::readdir(entries))
        if (ReplayRecord::isKeptName(recordPath, entry->d_name))
            found.push_back(directory + "/" + entry->d_name);
    return found;
}

SocketException takeOverFailure(const std::string& what, int error) {
    return SocketException("TCP: Could not take the replay records into the replay store: " + what + ": " +
                           systemErrorText(error));
}

}  // namespace

void takeRecordsIntoStore(PostgresReplayStore& store, const std::string& uri, const std::string& recordPath,
                          const std::string& markerPath, const Notice& notice) {
    // Under the lock of the file record's writers: a server on the file
    // record that shares this bin/ appends nothing meanwhile.
    const securesocket::files::DescriptorScope lockFile(
        ::open((recordPath + ".lock").c_str(), O_RDWR | O_CLOEXEC));
    std::optional<securesocket::files::FileLock> lock;
    if (lockFile.get() >= 0) {
        lock.emplace(lockFile.get(), LOCK_EX, kLockBound);
        if (!lock->held()) throw takeOverFailure(recordPath + ".lock is held by another server", EWOULDBLOCK);
    }
    const std::vector<std::string> records = recordsBeside(recordPath);
    if (records.empty() && exists(markerPath)) return;
    std::size_t entries = 0;
    for (const std::string& path : records) {
        const ReplayRecord::Contents contents = ReplayRecord::readWhole(path);
        store.takeIn(contents.keyFingerprint, contents.digestsHex);
        entries += contents.entries;
    }
    // The marker before the renames: a start cut off between them finds
    // both and takes the records again, which changes nothing in the store.
    securesocket::files::StagedFile marker(markerPath, false);
    if (!marker.write(kMarkerStart + uri + "\n") || !marker.commit())
        throw takeOverFailure(markerPath, errno);
    for (const std::string& path : records)
        if (::rename(path.c_str(), (path + ".taken").c_str()) != 0) throw takeOverFailure(path, errno);
    securesocket::files::syncDirectory(directoryOf(recordPath));
    if (records.empty()) {
        notice("TCP: " + markerPath +
               " now names the replay store: a start on the file record is refused here");
        return;
    }
    notice("TCP: Took " + std::to_string(entries) + " entries of " + std::to_string(records.size()) +
           " replay records in " + directoryOf(recordPath) + "/ into the replay store; " + markerPath +
           " now says where the record is, and the records are kept with .taken after their names");
}

// The line names the marker, not the store: no line of the server shows
// the store's URI.
void refuseWhereTheRecordIsInAStore(const std::string& markerPath) {
    if (!exists(markerPath)) return;
    throw SocketException(
        "TCP: The replay record of this server is in the replay store that " + markerPath +
        " names: set replay-store to that store in socket.conf again; the file record would "
        "admit every session recorded there");
}

}  // namespace recordtakeover
