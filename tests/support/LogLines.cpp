// SPDX-License-Identifier: MIT
#include "LogLines.h"

#include <algorithm>
#include <cctype>

namespace testsupport::loglines {

namespace {

// Constants, not strings, so that lines can be built while other files
// initialise their own constants.
constexpr const char* kPrefix = "TCP: ";
// The builders and the recognisers below share these pieces, so a change of wording reaches both.
constexpr const char* kWorker = "TCP: Worker ";
constexpr const char* kReceivedPart = " received: ";
constexpr const char* kTerminatedEnd = ": connection terminated";
constexpr const char* kThreadsFreedEnd = " Threads freed";
constexpr const char* kReceivedBytesStart = "TCP: Received ";
constexpr const char* kBytesEnd = " bytes";

// rfind from position 0 can match only at the very start, so it does not search the rest of the
// line.
bool startsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

bool endsWith(const std::string& text, const std::string& end) {
    // The size is compared first because the subtraction would wrap around for a text shorter than
    // end.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// An empty range is not a number, so the conversions that follow this check always have a digit to
// read. The cast is needed because isdigit is undefined for negative char values.
bool allDigits(std::string::const_iterator begin, std::string::const_iterator end) {
    return begin != end &&
           std::all_of(begin, end, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

// Leaves a placeholder such as {2} in the line, for tests that do not yet know the first worker's
// number; withWorkerIds fills it in.
Worker Worker::nth(int k) { return Worker("{" + std::to_string(k) + "}"); }

// shown is the request as the log displays it, with control characters already escaped.
std::string received(Worker worker, const std::string& shown) {
    return kWorker + worker.text() + kReceivedPart + shown;
}

std::string terminated(Worker worker) { return kWorker + worker.text() + kTerminatedEnd; }

std::string endedSilent(Worker worker, int seconds) {
    return kWorker + worker.text() + ": nothing received for " + std::to_string(seconds) +
           " s, session ended";
}

std::string endedSlowRequest(Worker worker, long bytesPerSecond) {
    return kWorker + worker.text() + ": request arrived slower than " + std::to_string(bytesPerSecond) +
           " bytes a second, session ended";
}

std::string endedSlowReply(Worker worker, long bytesPerSecond) {
    return kWorker + worker.text() + ": reply taken slower than " + std::to_string(bytesPerSecond) +
           " bytes a second, session ended";
}

std::string endedWaitingForRoom(Worker worker, int seconds) {
    return kWorker + worker.text() + ": no room for its message within " + std::to_string(seconds) +
           " s, session ended";
}

// With an empty cause this is the fixed start of the line, which isBurstLine uses to recognise it
// under any cause.
std::string refusingConnections(const std::string& cause) { return "TCP: Refusing connections: " + cause; }

std::string refusedConnections(long count, const std::string& cause) {
    return "TCP: Refused " + std::to_string(count) + " connections: " + cause;
}

std::string threadsFreed(int count) { return kPrefix + std::to_string(count) + kThreadsFreedEnd; }

std::string receivedBytes(long count) { return kReceivedBytesStart + std::to_string(count) + kBytesEnd; }

// The order is part of the expectation: each heading is followed by its own count, running threads
// before stopped ones.
std::vector<std::string> releaseLines(int running, int stopped) {
    return {kRunningThreads, threadsFreed(running), kStoppedThreads, threadsFreed(stopped)};
}

std::string bindFailed(const std::string& address, int port) {
    return "TCP: Could not bind to address " + address + " on port " + std::to_string(port);
}

std::string keyFileNotWritten(const std::string& path) { return "TCP: Could not write key file " + path; }

std::string privateKeyTightened(const std::string& path, const std::string& mode) {
    return "TCP: Private key file " + path + " was open to others (mode " + mode + "); now 0600";
}

// Unlike most builders here, this one and the next add no prefix: file is the start of the line,
// so the caller passes whatever precedes the path.
std::string fileTightened(const std::string& file, const std::string& was, const std::string& now) {
    return file + " was open to others (mode " + was + "); now " + now;
}

std::string fileNotTightened(const std::string& file, const std::string& was, const std::string& wanted) {
    return file + " is open to others (mode " + was + ") and could not be made " + wanted;
}

// Only the start of the line: it stops where the name of the set-aside file follows, so it suits a
// prefix comparison and not an exact one.
std::string unusablePairSetAside(const std::string& reason) {
    return "TCP: Stored key pair not usable (" + reason + "); set aside as ";
}

std::string replayRecordStarted(const std::string& fingerprint, const std::string& path) {
    return "TCP: Started a replay record for key pair " + fingerprint + " in " + path;
}

bool isReplayRecordStart(const std::string& line) {
    // Repeats the opening words of replayRecordStarted, which must change together with it.
    return line.rfind("TCP: Started a replay record for key pair ", 0) == 0;
}

std::string replayRecordNotSetUp(const std::string& path) {
    return "TCP: Could not set up the replay record " + path;
}

// A message that tries to look like log output: a line break, a genuine-looking worker line, and a
// terminal escape sequence at the end.
std::string forgedLines() { return "hi\n" + terminated(3) + "\n" + kExiting + "\x1b[2J"; }

// The same message as the log must show it, on one line, with the line breaks and the escape byte
// spelled out as visible characters. Keep the two in step.
std::string forgedLinesShown() { return "hi\\n" + terminated(3) + "\\n" + kExiting + "\\x1b[2J"; }

std::string refusedReplay(const std::string& fingerprint) {
    return "TCP: Refused a replayed session key from client " + fingerprint;
}

std::string refusedUnlisted(const std::string& fingerprint) {
    return "TCP: Refused client " + fingerprint + ": not in bin/authorized_clients";
}

// Replaces each {k} with firstWorker + k: with firstWorker 5, "Worker {1}" becomes "Worker 6".
// Braces around anything but digits are copied unchanged.
std::string withWorkerIds(const std::string& pattern, int firstWorker) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        std::size_t close = pattern.find('}', i);
        if (pattern[i] == '{' && close != std::string::npos &&
            allDigits(pattern.begin() + static_cast<long>(i) + 1,
                      pattern.begin() + static_cast<long>(close))) {
            out += std::to_string(firstWorker + std::stoi(pattern.substr(i + 1, close - i - 1)));
            // Continues at the closing brace; the loop's own increment then steps past it.
            i = close;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

// Gives the number that fills the whole gap between start and end, or -1 if the line has another
// shape. "TCP: 12 Threads freed" gives 12. A minus sign is not a digit, so -1 cannot be a number
// that was read.
long numberBetween(const std::string& line, const std::string& start, const std::string& end) {
    // The line must be longer than both parts together, which leaves at least one character
    // between them and keeps them from overlapping.
    if (line.size() <= start.size() + end.size() || !startsWith(line, start) || !endsWith(line, end))
        return -1;
    const auto first = line.begin() + static_cast<long>(start.size());
    const auto last = line.end() - static_cast<long>(end.size());
    return allDigits(first, last) ? std::stol(std::string(first, last)) : -1;
}

// Zero is a valid count, for a pass that freed nothing, so only a negative result means no match.
bool isThreadsFreed(const std::string& line) { return numberBetween(line, kPrefix, kThreadsFreedEnd) >= 0; }

// Accepts both lines of a burst, its start and its closing count, whatever the cause. "TCP:
// Refused client ..." shares the opening words but is not one of them.
bool isBurstLine(const std::string& line) {
    if (startsWith(line, refusingConnections(""))) return true;
    const std::string start = "TCP: Refused ";
    const std::size_t end = line.find(" connections: ");
    if (!startsWith(line, start) || end == std::string::npos || end == start.size()) return false;
    return std::all_of(line.begin() + static_cast<long>(start.size()), line.begin() + static_cast<long>(end),
                       [](char c) { return c >= '0' && c <= '9'; });
}

bool isReceived(const std::string& line) {
    return startsWith(line, kWorker) && line.find(kReceivedPart) != std::string::npos;
}

// Call this only on a line for which isReceived holds. The first occurrence of the marker is used,
// so a request that contains the same words is still returned whole.
std::string requestShownIn(const std::string& receivedLine) {
    return receivedLine.substr(receivedLine.find(kReceivedPart) + std::string(kReceivedPart).size());
}

bool isTerminated(const std::string& line) {
    return startsWith(line, kWorker) && endsWith(line, kTerminatedEnd);
}

bool endedBeforeItsPass(const std::vector<std::string>& lines, Worker worker) {
    // A session's end and each pass are written under one lock, in the order
    // in which they are counted.
    const auto connected = std::find(lines.rbegin(), lines.rend(), kClientConnected).base();
    const auto pass = std::find_if(connected, lines.end(), isThreadsFreed);
    // A missing end is found at lines.end(), which is never before the pass, so the result is
    // false. An end with no pass after the connection yet gives true.
    return std::find(connected, lines.end(), terminated(worker)) < pass;
}

long receivedBytesCount(const std::string& line) {
    return numberBetween(line, kReceivedBytesStart, kBytesEnd);
}

// The log words one dropped line differently from several, so both forms are tried; -1 means
// neither fits.
long droppedCount(const std::string& line) {
    const long many = numberBetween(line, kPrefix, " log lines dropped while the output was blocked");
    return many >= 0 ? many : numberBetween(line, kPrefix, " log line dropped while the output was blocked");
}

// Reads the count only from a burst refused for this one cause, and gives -1 for bursts with any
// other.
long storeRefusalsEnded(const std::string& line) {
    return numberBetween(line, "TCP: Refused ", " connections: replay store unreachable");
}

// Lines that a session's expected sequence names itself. If the failure wildcard also took them, a
// missing or misplaced line could pass unnoticed.
bool hasItsOwnPlace(const std::string& line) {
    return line == kClientConnected || line == kClosedUnexpectedly || line == kServerSleeping ||
           startsWith(line, kWorker) || startsWith(line, kReceivedBytesStart) || isThreadsFreed(line);
}

// Requires some text after the prefix. Burst lines would pass this test too, but
// InterleavedLog::take consumes them before it tries any pattern.
bool mayBeFailureMessage(const std::string& line) {
    return line.size() > std::string(kPrefix).size() && startsWith(line, kPrefix) && !hasItsOwnPlace(line);
}

}  // namespace testsupport::loglines
