// SPDX-License-Identifier: MIT
#include "CauseLine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "FailureReason.h"
#include "PosixFiles.h"
#include "TCPSocket.h"
#include "WriteAll.h"

namespace {

using securesocket::files::exists;

// Stripped by causeText, since a cause line already opens with the program's name.
const char* const kLibraryPrefix = "TCP: ";
const char* const kFilesDirectory = "bin";

// Built on first use, so a cause line written before setProgramName still has a name. Access is
// not locked: set the name before starting other threads.
std::string& storedName() {
    static std::string name = "securesocket";
    return name;
}

bool isDirectory(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Every file of both programs lives in bin/, which they never make
// themselves: it is where the operator keeps the key pair.
std::string missingDirectoryHint(const std::string& message, const std::string& reason) {
    // The leading space ties the match to a path that starts with bin/: "open bin/a.key" matches,
    // "open /usr/bin/a.key" does not.
    const bool namesAFileInBin = message.find(std::string(" ") + kFilesDirectory + "/") != std::string::npos;
    // The reason arrives as text, so it is compared with the text for ENOENT. If bin exists, the
    // missing thing is the file itself and the hint would mislead.
    if (!namesAFileInBin || reason != systemErrorText(ENOENT) || isDirectory(kFilesDirectory)) return "";
    return "; create the directory " + workingDirectory() + "/" + kFilesDirectory + " (mkdir " +
           kFilesDirectory + ") or pass --dir DIR";
}

}  // namespace

void setProgramName(const char* argv0, const char* fallback) {
    const std::string path = argv0 != nullptr ? argv0 : "";
    const std::string::size_type slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // A path that ends in a slash leaves nothing after it, so it takes the fallback as well.
    storedName() = name.empty() ? fallback : name;
}

const std::string& programName() { return storedName(); }

std::string workingDirectory() {
    char buffer[4096];
    // getcwd fails when the path does not fit the buffer, which also gives ".".
    return ::getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string(".");
}

void writeCauseLine(const std::string& text) { writeAll(STDERR_FILENO, programName() + ": " + text + "\n"); }

std::string causeText(std::string message) {
    // Searching backwards from position 0 tests the start alone: "TCP: Frame too long." becomes
    // "Frame too long", and a later "TCP: " stays.
    if (message.rfind(kLibraryPrefix, 0) == 0) message.erase(0, std::string(kLibraryPrefix).size());
    if (!message.empty() && message.back() == '.') message.pop_back();
    return message;
}

std::string causeOf(const SocketException& error) {
    const std::string reason = lastFailureReason();
    const std::string message = causeText(error.getMessage());
    if (reason.empty()) return message;
    return message + ": " + reason + missingDirectoryHint(message, reason);
}

void writeCauseOf(const SocketException& error) { writeCauseLine(causeOf(error)); }

// One existing file is enough for an empty result, because then the pair is incomplete rather than
// absent. The directory comes from the private key's path, taken as relative: "bin/a.key" under
// /srv names /srv/bin.
std::string missingKeyPair(const std::string& publicKeyPath, const std::string& privateKeyPath) {
    if (exists(publicKeyPath) || exists(privateKeyPath)) return "";
    const std::string::size_type slash = privateKeyPath.rfind('/');
    const std::string directory = slash == std::string::npos ? "" : "/" + privateKeyPath.substr(0, slash);
    return "no key pair in " + workingDirectory() + directory + " yet";
}
