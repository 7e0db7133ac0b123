// SPDX-License-Identifier: MIT
#include "ServerProcess.h"

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <thread>

#include "LogLines.h"
#include "TCPSocket.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// The environment is read once, on the first call, and the chosen path is kept for the whole
// process, so setting the variable later changes nothing. A variable set to the empty string
// counts as unset.
const std::string& serverBinary() {
    static const std::string path = [] {
        const char* other = std::getenv("SERVER_UNDER_TEST");
        return std::string(other && *other ? other : SERVER_BINARY);
    }();
    return path;
}

bool waitUntilListening(Process& server, int port, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    // The port is looked at before the clock, so even a zero timeout gets one real check. A server
    // that has ended leaves the loop at once instead of using up the time.
    while (server.running()) {
        if (listensOn(server.pid(), port)) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

bool waitUntilListening(Process& server, int port, std::vector<std::string>& startupLines, Millis timeout) {
    // If the port never opens, startupLines stays untouched. The wait for the log comes on top of
    // timeout, so the call can last longer than timeout alone.
    return waitUntilListening(server, port, timeout) &&
           server.readLinesUntil(loglines::threadsFreed(0), startupLines, bounded(10s));
}

void copyServerKeyPair(const WorkDir& from, const WorkDir& to) {
    // Without overwrite_existing, copy_file would throw when the target already holds a key. A
    // missing source key throws as well.
    for (const char* key : {"bin/public.key", "bin/private.key"})
        std::filesystem::copy_file(from.file(key), to.file(key),
                                   std::filesystem::copy_options::overwrite_existing);
    ::chmod(to.file("bin/private.key").c_str(), 0600);
}

std::string describe(const Resources& r) {
    std::ostringstream text;
    text << r.descriptors << " descriptors, " << r.threads << " threads, " << r.residentKiB
         << " KiB resident";
    return text.str();
}

ServerProcess::ServerProcess() : ServerProcess(std::make_shared<WorkDir>()) {}

ServerProcess::ServerProcess(MoreConfig more)
    : ServerProcess(std::make_shared<WorkDir>(), std::move(more.entries)) {}

ServerProcess::ServerProcess(std::shared_ptr<WorkDir> dir) : ServerProcess(std::move(dir), std::string()) {}

// work is taken from dir before dir is moved into owned, and stays valid because both point to the
// same WorkDir.
ServerProcess::ServerProcess(std::shared_ptr<WorkDir> dir, std::string more)
    : work(dir.get()), listeningPort(freePort()) {
    // An empty string leaves alone any entries that a shared directory was given earlier.
    if (!more.empty()) dir->setFurtherEntries(more);
    startListening();
    owned = std::move(dir);
    // A free port is free only when it is asked for: another test running
    // at the same time may bind it first. Then the server ends with its bind
    // line, and starting again on another port is all it takes.
    for (int attempt = 0; attempt < kPortAttempts && !listening && lostItsPort(); ++attempt) {
        // The lost attempt's cause line is no error of the server that runs.
        writeFile(server->stderrFileName(), "");
        // lostItsPort looks for the bind line of the current port, so the port may change only
        // after the loop condition has been checked. With kPortAttempts at 5 there are at most six
        // starts: the first and five more.
        listeningPort = freePort();
        startListening();
    }
}

ServerProcess::ServerProcess(const WorkDir& dir, int port, Start start, const std::string& binary)
    : work(&dir), listeningPort(port) {
    if (start == Start::listening) {
        startListening(binary);
    } else {
        // Nothing is written to socket.conf and no notification socket exists on this path, so
        // ready() stays false, and notified() and startupLines() stay empty.
        server = std::make_unique<Process>(binary, work->path());
    }
}

void ServerProcess::startListening(const std::string& binary) {
    startLines.clear();
    work->writeConfig(listeningPort);
    notifications = std::make_unique<NotifySocket>();
    server = std::make_unique<Process>(binary, work->path(), std::vector<std::string>{},
                                       std::vector<std::string>{notifications->environmentEntry()});
    // Ready is the server's own word that it listens. The lines it printed
    // on the way are read up to the first pass of its accept loop, so that a
    // test reads on from there; a start that failed has printed why.
    const std::string firstPass = loglines::threadsFreed(0);
    listening = notifications->awaitReady(*server, bounded(60s)) &&
                server->readLinesUntil(firstPass, startLines, bounded(10s));
    // The result is dropped on purpose: this read only collects what a failed start printed, which
    // lostItsPort then searches, and it must not turn listening to true.
    if (!listening) server->readLinesUntil(firstPass, startLines, bounded(2s));
}

bool ServerProcess::lostItsPort() const {
    const std::string bindFailure = loglines::bindFailed("127.0.0.1", listeningPort);
    return std::find(startLines.begin(), startLines.end(), bindFailure) != startLines.end();
}

CryptoPP::RSAFunction ServerProcess::publicKey() const {
    CryptoPP::RSAFunction key;
    TCPSocket::loadKey(work->file("bin/public.key"), &key);
    return key;
}

std::optional<std::string> ServerProcess::nextLine(Millis limit) { return server->readLine(limit); }

bool ServerProcess::readUntil(const std::string& line, std::vector<std::string>& seen, Millis limit) {
    return server->readLinesUntil(line, seen, limit);
}

bool ServerProcess::readUntil(const std::function<bool(const std::string&)>& found,
                              std::vector<std::string>& seen, Millis limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        // Each read gets only what is left of the limit, so a steady flow of lines that don't
        // match can't stretch the wait. With a limit of 1000 ms and 300 ms spent, the next read
        // may take 700 ms.
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        const std::optional<std::string> line = nextLine(left);
        if (!line) return false;
        // The line is kept before it is tested, so seen also holds the matching line, and after a
        // failure every line read.
        seen.push_back(*line);
        if (found(*line)) return true;
    }
    return false;
}

bool ServerProcess::readUntilStarting(const std::string& start, std::vector<std::string>& seen,
                                      Millis limit) {
    // Searching backwards from position 0 can match only at the very beginning, which makes this a
    // prefix test.
    return readUntil([&](const std::string& line) { return line.rfind(start, 0) == 0; }, seen, limit);
}

Resources ServerProcess::resources() const {
    // The three figures come from separate reads, so in a busy server they may belong to slightly
    // different moments.
    return Resources{server->openDescriptors(), server->threadCount(), server->residentKiB()};
}

bool ServerProcess::settlesTo(const Resources& idle, Millis limit, Resources& now) const {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        now = resources();
        // Both counts must equal those of idle exactly; fewer is no match either. Resident memory
        // is not compared. now keeps the last measurement, so a caller can describe it after a
        // failure.
        if (now.descriptors == idle.descriptors && now.threads == idle.threads) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

ServerProcess::Ending ServerProcess::interrupt(Millis limit, int signals) {
    // Pending signals of the same number merge into one, so the server may notice fewer interrupts
    // than were sent.
    for (int i = 0; i < signals; ++i) server->signal(SIGINT);
    // Signal number 0 makes endAfter send nothing more and only collect the ending.
    return endAfter(0, limit);
}

ServerProcess::Ending ServerProcess::endAfter(int signalNumber, Millis limit) {
    if (signalNumber != 0) server->signal(signalNumber);
    Ending ending;
    ending.status = server->wait(limit);
    // Output that was still unread before the signal lands in lines too. If the server is still
    // running, status is empty and this read waits for its own bound after limit has passed.
    ending.lines = linesOf(server->readToEnd(bounded(2s)));
    return ending;
}

std::string ServerProcess::checkShutdown(const Ending& ending, int running, int stopped) {
    std::ostringstream problem;
    // An empty status differs from 0 as well, so a server that is still running is reported, as is
    // one killed by a signal, whose status is negative.
    if (ending.status != std::optional<int>(0))
        problem << "exit status " << (ending.status ? std::to_string(*ending.status) : "none (still running)")
                << "; ";
    const std::vector<std::string> tail = loglines::releaseLines(running, stopped);
    auto matches = [&](const std::string& line, const std::string& expected) {
        // The address comparison picks out the last expected line, the only one whose count may
        // vary under kAnyCount. It works because expected is a reference into tail; taken by
        // value, it would never match.
        return line == expected ||
               (stopped == kAnyCount && &expected == &tail.back() && loglines::isThreadsFreed(line));
    };
    // A further interrupt prints its line again wherever it comes.
    const std::string& exiting = loglines::kExiting;
    auto first = std::find(ending.lines.begin(), ending.lines.end(), exiting);
    std::vector<std::string> after;
    if (first != ending.lines.end())
        std::remove_copy(first + 1, ending.lines.end(), std::back_inserter(after), exiting);
    // Only the end of the output is compared: with five lines in after and two in tail, the last
    // two count and the three before them may be anything. The size check must come first, or the
    // subtraction could step back past the beginning of after.
    bool ok = first != ending.lines.end() && after.size() >= tail.size() &&
              std::equal(after.end() - static_cast<long>(tail.size()), after.end(), tail.begin(), matches);
    if (!ok) {
        problem << "the lines after the signal were:";
        for (const auto& line : ending.lines) problem << " [" << line << "]";
        problem << " but should hold [" << exiting << "] and end with:";
        for (const auto& line : tail) problem << " [" << line << "]";
    }
    return problem.str();
}

}  // namespace testsupport
