// SPDX-License-Identifier: MIT
// The server's console lines, as the tests build the lines they expect and
// recognise the lines they read: each line's text is written here once.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testsupport::loglines {

inline const std::string kClientConnected = "TCP: Client connected";
inline const std::string kServerSleeping = "TCP: Server sleeping";
inline const std::string kReadFailed = "TCP: Could not read from socket.";
inline const std::string kClosedUnexpectedly = "TCP: Client closed the connection unexpectedly";
inline const std::string kCouldNotStartWorker = "TCP: Could not start worker thread";
inline const std::string kExiting = "TCP: Exiting!";
inline const std::string kRunningThreads = "TCP: Running Threads:";
inline const std::string kStoppedThreads = "TCP: Stopped Threads:";
// The start of the line of an accept that failed; the reason follows.
inline const std::string kAcceptFailed = "TCP: Could not accept incoming connection: ";
inline const std::string kConfigFileMissing = "TCP: Error opening configuration file";
inline const std::string kConfigNotLoaded = "TCP: Configuration couldn't be loaded";
// The shared replay store coming and going (the reason follows the colon),
// and the burst of clients refused meanwhile.
inline const std::string kStoreReachable = "TCP: Replay store reachable";
inline const std::string kStoreUnreachable = "TCP: Replay store unreachable: ";
inline const std::string kStoreRefusalsBegin = "TCP: Refusing connections: replay store unreachable";

// A worker's id as its lines carry it. In an expected sequence whose first
// worker is not known yet, nth(k) stands for the k-th worker after the first
// one; withWorkerIds fills the number in.
class Worker {
public:
    // Not explicit, so that a line for worker 3 reads received(3, "hello").
    Worker(int id) : digits(std::to_string(id)) {}
    static Worker nth(int k);
    const std::string& text() const { return digits; }

private:
    explicit Worker(std::string text) : digits(std::move(text)) {}
    std::string digits;
};

// The worker's line for a request, shown as the server shows it.
std::string received(Worker worker, const std::string& shown);
std::string terminated(Worker worker);
// The line of a session that sent nothing for the idle limit, before its
// terminated line.
std::string endedSilent(Worker worker, int seconds);
// The lines of a session whose message in flight moved slower than
// message-min-rate: a request that arrived too slowly, a reply that the
// client took too slowly.
std::string endedSlowRequest(Worker worker, long bytesPerSecond);
std::string endedSlowReply(Worker worker, long bytesPerSecond);
// The line of a session whose message waited for room in the message budget
// longer than the idle limit.
std::string endedWaitingForRoom(Worker worker, int seconds);
// The reason of a session whose client left while its message waited for room.
inline const std::string kLeftWaitingForRoom = "TCP: Client left while its message waited for room";
// The burst lines: refusals of one cause begin, and end with their count.
inline const std::string kTooManyExchanges = "too many unfinished key exchanges";
inline const std::string kTooManyFromOneAddress = "too many unfinished key exchanges from one address";
inline const std::string kReplayedSessionKey = "a replayed session key";
inline const std::string kClientLeft = "the client left during the key exchange";
inline const std::string kTooManySessionsFromOneAddress = "too many sessions from one address";
std::string refusingConnections(const std::string& cause);
std::string refusedConnections(long count, const std::string& cause);
// The line of a pass of the accept loop, and of each handle list released at
// shutdown.
std::string threadsFreed(int count);
// The line of a throughput test's payload.
std::string receivedBytes(long count);
// What follows the loop's end: both handle lists released, with their counts.
std::vector<std::string> releaseLines(int running, int stopped);
// Lines of a start that cannot listen, or that found its stored keys unfit.
std::string bindFailed(const std::string& address, int port);
std::string keyFileNotWritten(const std::string& path);
std::string privateKeyTightened(const std::string& path, const std::string& mode);
// For a file of bin/ named as the line names it ("Pin file bin/known_servers"),
// without the library's prefix: made safe, or not to be used.
std::string fileTightened(const std::string& file, const std::string& was, const std::string& now);
std::string fileNotTightened(const std::string& file, const std::string& was, const std::string& wanted);
// The start of the line; the names the pair was set aside as follow.
std::string unusablePairSetAside(const std::string& reason);
// The line of a first start, or of the first start with a new key pair.
std::string replayRecordStarted(const std::string& fingerprint, const std::string& path);
bool isReplayRecordStart(const std::string& line);
std::string replayRecordNotSetUp(const std::string& path);
std::string refusedReplay(const std::string& fingerprint);
std::string refusedUnlisted(const std::string& fingerprint);
// The count of the line that ends a burst of clients refused while the
// replay store was away, or -1 for any other line.
long storeRefusalsEnded(const std::string& line);

// A request that forges two of the server's lines and clears the screen, and
// the one line a console shows it as.
std::string forgedLines();
std::string forgedLinesShown();

// The pattern with each nth(k) replaced by firstWorker + k.
std::string withWorkerIds(const std::string& pattern, int firstWorker);

bool isThreadsFreed(const std::string& line);
// Either line of a burst of refusals, of any cause.
bool isBurstLine(const std::string& line);
// Any worker's line for a request, and its request as shown.
bool isReceived(const std::string& line);
std::string requestShownIn(const std::string& receivedLine);
bool isTerminated(const std::string& line);
// Whether the session that the last "Client connected" of these lines started
// ended before the pass line of the accept loop that follows it. The loop
// writes that line once the session runs, so a short session may end first
// and be counted in it, instead of in the next pass or the shutdown's lines.
bool endedBeforeItsPass(const std::vector<std::string>& lines, Worker worker);
// The count of a throughput test's line, or -1 for any other line.
long receivedBytesCount(const std::string& line);
// The count of lines the log writer dropped, or -1 for any other line.
long droppedCount(const std::string& line);
// Lines with a place of their own in a session's log, which no failure
// message may stand in for.
bool hasItsOwnPlace(const std::string& line);
// A line in this system's style that has no place of its own: what a failure
// prints.
bool mayBeFailureMessage(const std::string& line);

// The number that line holds between start and end, or -1 if it has no such
// shape.
long numberBetween(const std::string& line, const std::string& start, const std::string& end);

}  // namespace testsupport::loglines
