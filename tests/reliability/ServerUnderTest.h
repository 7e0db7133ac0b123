// The real server in a scratch directory of its own, with its console read
// line by line and its resources read from /proc.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <cryptopp/rsa.h>

#include "PeerStages.h"
#include "Process.h"

namespace reliability {

struct Resources {
    int descriptors = -1;
    int threads = -1;
    long residentKiB = -1;
};
std::string describe(const Resources& resources);

// One expected console line: its exact text, or kAnyFailureMessage.
// "{k}" stands for worker id first + k.
using LinePattern = std::string;

// The pattern with each "{k}" replaced by firstWorker + k.
std::string withWorkerIds(const std::string& pattern, int firstWorker);

// Any message a failure may print in this system's style, but none of the
// lines that have their own place in a session's log.
extern const LinePattern kAnyFailureMessage;

// True for the "TCP: <n> Threads freed" line that every pass of the accept
// loop prints.
bool isThreadsFreedLine(const std::string& line);

// Matches console lines against several expected sequences at once: the lines
// of concurrent sessions interleave, but each session's lines keep their order.
class InterleavedLog {
public:
    // Lines matching one of ignorable may appear anywhere, any number of times.
    InterleavedLog(const std::vector<std::vector<LinePattern>>& sequences, int firstWorker,
                   std::vector<LinePattern> ignorable = {});
    // Feeds one line. False (and why()) when no sequence can take it.
    bool take(const std::string& line);
    // True once every sequence has been matched to its end.
    bool complete() const;
    std::string why() const { return problem; }

private:
    std::vector<std::vector<LinePattern>> sequences;
    std::vector<LinePattern> ignorable;
    std::vector<std::vector<std::size_t>> states;
    std::string problem;
};

class ServerUnderTest {
public:
    // Starts the server in a fresh directory; ready() says whether it listens.
    // With a directory given, starts it there instead.
    ServerUnderTest();
    explicit ServerUnderTest(std::shared_ptr<testsupport::WorkDir> dir);
    bool ready() const { return listening; }
    // What the server printed while it started, its first "Threads freed"
    // line included when it got there.
    const std::vector<std::string>& startupLines() const { return startLines; }
    int port() const { return listeningPort; }
    const testsupport::WorkDir& dir() const { return *work; }
    testsupport::Process& process() { return *server; }

    // The server's public key, from its key file.
    CryptoPP::RSAFunction publicKey() const;

    std::optional<std::string> nextLine(Millis limit);
    // Reads lines into seen until one equals line; false if none did in time.
    bool readUntil(const std::string& line, std::vector<std::string>& seen, Millis limit);

    Resources resources() const;
    // Waits until the descriptor and thread counts are back to those of idle.
    bool settlesTo(const Resources& idle, Millis limit, Resources& now) const;

    // What SIGINT led to: the exit status and every line after the signal.
    struct Ending {
        std::optional<int> status;
        std::vector<std::string> lines;
    };
    Ending interrupt(Millis limit, int signals = 1);
    // Checks an ending: status 0, the shutdown lines last, with their counts
    // (stopped may be kAnyCount). Empty when it is right, otherwise what is wrong.
    static constexpr int kAnyCount = -1;
    static std::string checkShutdown(const Ending& ending, int running, int stopped);

    // Sanitizer and crash reports the server wrote to its standard error.
    std::string errors() const { return server->stderrText(); }

private:
    void start();

    std::shared_ptr<testsupport::WorkDir> work;
    int listeningPort;
    std::unique_ptr<testsupport::Process> server;
    std::vector<std::string> startLines;
    bool listening = false;
};

}  // namespace reliability
