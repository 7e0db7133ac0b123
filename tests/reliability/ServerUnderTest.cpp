#include "ServerUnderTest.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

namespace reliability {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::string withWorkerIds(const std::string& pattern, int firstWorker) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        std::size_t close = pattern.find('}', i);
        if (pattern[i] == '{' && close != std::string::npos && close > i + 1 &&
            std::all_of(pattern.begin() + static_cast<long>(i) + 1, pattern.begin() + static_cast<long>(close),
                        [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
            out += std::to_string(firstWorker + std::stoi(pattern.substr(i + 1, close - i - 1)));
            i = close;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

namespace {

bool startsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Lines with a place of their own in a session's log, which no failure
// message may stand in for.
bool hasItsOwnPlace(const std::string& line) {
    return line == "TCP: Client connected" || line == "TCP: Client closed the connection unexpectedly" ||
           line == "TCP: Server sleeping" || startsWith(line, "TCP: Worker ") || startsWith(line, "TCP: Received ") ||
           isThreadsFreedLine(line);
}

bool matches(const LinePattern& pattern, const std::string& line) {
    if (pattern == kAnyFailureMessage) return startsWith(line, "TCP: ") && line.size() > 5 && !hasItsOwnPlace(line);
    return line == pattern;
}

}  // namespace

const LinePattern kAnyFailureMessage = "<any failure message>";

bool isThreadsFreedLine(const std::string& line) {
    const std::string start = "TCP: ", end = " Threads freed";
    if (!startsWith(line, start) || !endsWith(line, end) || line.size() <= start.size() + end.size()) return false;
    return std::all_of(line.begin() + static_cast<long>(start.size()), line.end() - static_cast<long>(end.size()),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

std::string describe(const Resources& r) {
    std::ostringstream text;
    text << r.descriptors << " descriptors, " << r.threads << " threads, " << r.residentKiB << " KiB resident";
    return text.str();
}

InterleavedLog::InterleavedLog(const std::vector<std::vector<LinePattern>>& expected, int firstWorker,
                               std::vector<LinePattern> ignore) {
    for (const auto& sequence : expected) {
        sequences.emplace_back();
        for (const auto& pattern : sequence) sequences.back().push_back(withWorkerIds(pattern, firstWorker));
    }
    for (const auto& pattern : ignore) ignorable.push_back(withWorkerIds(pattern, firstWorker));
    states.push_back(std::vector<std::size_t>(sequences.size(), 0));
}

bool InterleavedLog::take(const std::string& line) {
    if (isThreadsFreedLine(line)) return true;
    for (const auto& pattern : ignorable)
        if (matches(pattern, line)) return true;
    std::set<std::vector<std::size_t>> next;
    for (const auto& state : states)
        for (std::size_t s = 0; s < sequences.size(); ++s)
            if (state[s] < sequences[s].size() && matches(sequences[s][state[s]], line)) {
                auto advanced = state;
                ++advanced[s];
                next.insert(advanced);
            }
    if (next.empty()) {
        std::ostringstream text;
        text << "unexpected line \"" << line << "\"; expected next one of:";
        for (const auto& state : states)
            for (std::size_t s = 0; s < sequences.size(); ++s)
                if (state[s] < sequences[s].size()) text << " [" << sequences[s][state[s]] << "]";
        problem = text.str();
        return false;
    }
    states.assign(next.begin(), next.end());
    return true;
}

bool InterleavedLog::complete() const {
    for (const auto& state : states) {
        bool done = true;
        for (std::size_t s = 0; s < sequences.size(); ++s) done = done && state[s] == sequences[s].size();
        if (done) return true;
    }
    return false;
}

ServerUnderTest::ServerUnderTest() : ServerUnderTest(std::make_shared<testsupport::WorkDir>()) {}

ServerUnderTest::ServerUnderTest(std::shared_ptr<testsupport::WorkDir> dir)
    : work(std::move(dir)), listeningPort(testsupport::freePort()) {
    start();
}

void ServerUnderTest::start() {
    work->writeConfig(listeningPort);
    server = std::make_unique<testsupport::Process>(SERVER_BINARY, work->path());
    listening = testsupport::waitUntilListening(*server, startLines, bounded(60s));
}

CryptoPP::RSAFunction ServerUnderTest::publicKey() const {
    CryptoPP::RSAFunction key;
    TCPSocket::loadKey(work->file("bin/public.key"), &key);
    return key;
}

std::optional<std::string> ServerUnderTest::nextLine(Millis limit) { return server->readLine(limit); }

bool ServerUnderTest::readUntil(const std::string& line, std::vector<std::string>& seen, Millis limit) {
    return server->readLinesUntil(line, seen, limit);
}

Resources ServerUnderTest::resources() const {
    return Resources{server->openDescriptors(), server->threadCount(), server->residentKiB()};
}

bool ServerUnderTest::settlesTo(const Resources& idle, Millis limit, Resources& now) const {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        now = resources();
        if (now.descriptors == idle.descriptors && now.threads == idle.threads) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

ServerUnderTest::Ending ServerUnderTest::interrupt(Millis limit, int signals) {
    for (int i = 0; i < signals; ++i) server->signal(SIGINT);
    Ending ending;
    ending.status = server->wait(limit);
    ending.lines = testsupport::linesOf(server->readToEnd(bounded(2s)));
    return ending;
}

std::string ServerUnderTest::checkShutdown(const Ending& ending, int running, int stopped) {
    std::ostringstream problem;
    if (ending.status != std::optional<int>(0))
        problem << "exit status " << (ending.status ? std::to_string(*ending.status) : "none (still running)")
                << "; ";
    const std::vector<std::string> tail = {"TCP: Running Threads:",
                                           "TCP: " + std::to_string(running) + " Threads freed",
                                           "TCP: Stopped Threads:",
                                           "TCP: " + std::to_string(stopped) + " Threads freed"};
    auto matches = [&](const std::string& line, const std::string& expected) {
        return line == expected || (stopped == kAnyCount && &expected == &tail.back() && isThreadsFreedLine(line));
    };
    // A further interrupt prints its line again wherever it comes.
    const std::string exiting = "TCP: Exiting!";
    auto first = std::find(ending.lines.begin(), ending.lines.end(), exiting);
    std::vector<std::string> after;
    if (first != ending.lines.end()) std::remove_copy(first + 1, ending.lines.end(), std::back_inserter(after), exiting);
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

}  // namespace reliability
