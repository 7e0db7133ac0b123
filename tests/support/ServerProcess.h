// SPDX-License-Identifier: MIT
// The real server in a scratch directory, with its console read line by line
// and its resources read from /proc.
#pragma once

#include <cryptopp/rsa.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Bounds.h"
#include "NotifySocket.h"
#include "Process.h"

namespace testsupport {

// The server binary of this build, or the one that the environment variable
// SERVER_UNDER_TEST names: the tests then try another build of the server.
const std::string& serverBinary();

// Waits until the server, still running, listens on port: the condition
// that a service manager's READY=1 stands for, for a server started without
// a notification socket. False if it ended first or the time ran out.
bool waitUntilListening(Process& server, int port, Millis timeout = 60s);
// The same, keeping the lines the server printed while it started. Its log
// is written by a thread of its own and may trail the listener, so these are
// read on to the first pass of its accept loop (its first "Threads freed"
// line), which marks where the start's lines end; false if that line does
// not come.
bool waitUntilListening(Process& server, int port, std::vector<std::string>& startupLines,
                        Millis timeout = 60s);

// Copies the server's key pair from one working directory's bin/ into
// another's, the private key with mode 0600, as an operator gives a second
// machine the pair.
void copyServerKeyPair(const WorkDir& from, const WorkDir& to);

struct Resources {
    int descriptors = -1;
    int threads = -1;
    long residentKiB = -1;
};
std::string describe(const Resources& resources);

class ServerProcess {
public:
    // listening: writes socket.conf for 127.0.0.1 and the port, starts the
    // server with a notification socket of the test's own and waits for its
    // READY=1, then reads its lines up to its first "Threads freed" line;
    // ready() says whether it got there.
    // asSetUp: starts binary in the directory as the caller set it up and
    // returns at once; the caller reads the first lines itself.
    enum class Start { listening, asSetUp };

    // Entries of socket.conf after the address and the port.
    struct MoreConfig {
        std::string entries;
    };

    // In a fresh directory of its own, on a fresh port.
    ServerProcess();
    explicit ServerProcess(MoreConfig more);
    // In dir, shared with whoever else holds it, on a fresh port.
    explicit ServerProcess(std::shared_ptr<WorkDir> dir);
    // In dir, which outlives the server.
    ServerProcess(const WorkDir& dir, int port, Start start = Start::listening,
                  const std::string& binary = serverBinary());
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool ready() const { return listening; }
    // The notifications the server sent while it started.
    std::string notified() const { return notifications ? notifications->received() : ""; }
    // What the server printed while it started, its first "Threads freed"
    // line included when it got there.
    const std::vector<std::string>& startupLines() const { return startLines; }
    int port() const { return listeningPort; }
    const WorkDir& dir() const { return *work; }
    Process& process() { return *server; }

    // The server's public key, from its key file.
    CryptoPP::RSAFunction publicKey() const;

    std::optional<std::string> nextLine(Millis limit);
    // Reads lines into seen until one equals line; false if none did in time.
    bool readUntil(const std::string& line, std::vector<std::string>& seen, Millis limit);
    // The same until a line satisfies found, or starts with start.
    bool readUntil(const std::function<bool(const std::string&)>& found, std::vector<std::string>& seen,
                   Millis limit);
    bool readUntilStarting(const std::string& start, std::vector<std::string>& seen, Millis limit);

    Resources resources() const;
    // Waits until the descriptor and thread counts are back to those of idle.
    bool settlesTo(const Resources& idle, Millis limit, Resources& now) const;

    // What SIGINT led to: the exit status and every line after the signal.
    struct Ending {
        std::optional<int> status;
        std::vector<std::string> lines;
    };
    Ending interrupt(Millis limit, int signals = 1);
    // The same after one signal of the caller's choice (SIGTERM, say).
    Ending endAfter(int signalNumber, Millis limit);
    // Checks an ending: status 0, the shutdown lines last, with their counts
    // (stopped may be kAnyCount). Empty when it is right, otherwise what is wrong.
    static constexpr int kAnyCount = -1;
    static std::string checkShutdown(const Ending& ending, int running, int stopped);

    // Sanitizer and crash reports the server wrote to its standard error.
    std::string errors() const { return server->stderrText(); }

private:
    static constexpr int kPortAttempts = 5;
    ServerProcess(std::shared_ptr<WorkDir> dir, std::string more);
    void startListening(const std::string& binary = serverBinary());
    bool lostItsPort() const;

    std::shared_ptr<WorkDir> owned;
    const WorkDir* work;
    int listeningPort;
    std::unique_ptr<NotifySocket> notifications;
    std::unique_ptr<Process> server;
    std::vector<std::string> startLines;
    bool listening = false;
};

}  // namespace testsupport
