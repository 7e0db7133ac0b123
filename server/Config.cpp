// SPDX-License-Identifier: MIT
#include "Config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <sstream>

#include "CauseLine.h"
#include "FailureReason.h"
#include "Log.h"
#include "TCPSocket.h"

namespace {

const char* const kConfigFile = "socket.conf";

bool isStrippedBlank(char c) { return c == ' ' || c == '\n' || c == '\v'; }

std::size_t offsetOf(std::istream& text) {
    const std::streamoff offset = text.tellg();
    return offset < 0 ? 0 : static_cast<std::size_t>(offset);
}

struct FileRead {
    bool opened = false;
    int error = 0;  // the system's error number of a failed open or read
};

FileRead readWholeFile(const std::string& path, std::string& text) {
    FileRead result;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        result.error = errno;
        return result;
    }
    result.opened = true;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) result.error = errno;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return result;
}

void writeCauseTo(const ConfigReport& cause, const std::string& line) {
    if (cause) cause(line);
}

// The word at offset, for a value that failed to read; the stream is left
// failed, as the read left it, so that the reading ends there all the same.
std::string quotedWordAt(std::istream& file, std::size_t offset) {
    file.clear();
    file.seekg(static_cast<std::streamoff>(offset));
    std::string word;
    file >> word;
    file.setstate(std::ios::failbit);
    return "\"" + printableText(word) + "\"";
}

// The refusal of a problem line, for the diagnosis: without "TCP: ".
std::string refusalOf(const std::string& problem) { return problem.substr(problem.find(' ') + 1); }

// A count in plain decimal digits, above 0. A suffix such as "G" is refused
// rather than read as a count of a few bytes.
std::optional<std::uint64_t> positiveCount(const std::string& word) {
    std::uint64_t value = 0;
    const char* end = word.data() + word.size();
    const auto [stop, error] = std::from_chars(word.data(), end, value);
    if (word.empty() || word[0] == '+' || error != std::errc() || stop != end || value == 0)
        return std::nullopt;
    return value;
}

// Reads the value of the count entry key into count; the line that says why
// it cannot be used, or empty. A repeated key takes its last value, a good
// one after a bad one too.
std::string readPositiveEntry(std::istream& file, const std::string& key, const std::string& unit,
                              std::optional<std::uint64_t>& count, ConfigStep& step) {
    std::string word;
    file >> word;
    count = positiveCount(word);
    step.value = word;
    if (count) return "";
    const std::string problem =
        "TCP: " + key + " is not a number of " + unit + " above 0: " + printableText(word);
    step.refusal = refusalOf(problem);
    return problem;
}

// Digits only, at most nine of them, so that the value fits an int.
bool readCount(const std::string& text, int& value) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::stoi(text);
    return true;
}

// One word judged whole, so that a bad value is named instead of turning the
// rest of the file into keys. The first bad one is the problem.
void readBound(std::istream& file, const std::string& what,
               const std::function<bool(const std::string&)>& take, std::string& problem, ConfigStep& step) {
    std::string word;
    file >> word;
    step.value = word;
    if (take(word)) return;
    step.refusal = what + ": " + printableText(word);
    if (problem.empty()) problem = "TCP: " + step.refusal;
}

}  // namespace

const std::vector<std::string>& configKeys() {
    static const std::vector<std::string> keys = {
        "bind-ip",      "port",         "message-memory-limit", "replay-record-limit",
        "replay-store", "max-startups", "per-source-startups",  "session-idle-limit",
        "agent-port"};
    return keys;
}

bool parseStartupLimits(const std::string& text, StartupLimits& limits) {
    StartupLimits read;
    const std::size_t first = text.find(':');
    if (first == std::string::npos) {
        if (!readCount(text, read.start)) return false;
        read.rate = 100;
        read.full = read.start;
    } else {
        const std::size_t second = text.find(':', first + 1);
        if (second == std::string::npos || !readCount(text.substr(0, first), read.start) ||
            !readCount(text.substr(first + 1, second - first - 1), read.rate) ||
            !readCount(text.substr(second + 1), read.full))
            return false;
    }
    if (read.start < 1 || read.start > read.full || read.rate > 100) return false;
    limits = read;
    return true;
}

void stripBlanks(std::string& text) {
    std::size_t position = 0;
    while (position < text.size()) {
        if (isStrippedBlank(text[position]))
            text.erase(position, 1);
        else
            ++position;
    }
}

bool loadConfig(std::string& address, int& port) {
    ServerSettings ignored;
    return loadConfig(address, port, ignored);
}

// By its full name, so that a cause line says which file it means.
bool loadConfig(std::string& address, int& port, ServerSettings& settings) {
    return loadConfig(workingDirectory() + "/" + kConfigFile, address, port, settings, logLine,
                      writeCauseLine);
}

bool loadConfig(const std::string& path, std::string& address, int& port, const ConfigReport& report) {
    ServerSettings ignored;
    return loadConfig(path, address, port, ignored, report);
}

bool loadConfig(const std::string& path, std::string& address, int& port, ServerSettings& settings,
                const ConfigReport& report, const ConfigReport& cause) {
    settings = ServerSettings();
    address.clear();
    port = 0;
    std::string text;
    const FileRead read = readWholeFile(path, text);
    if (!read.opened) report("TCP: Error opening configuration file");
    if (read.error != 0) {
        writeCauseTo(cause, path + ": " + systemErrorText(read.error));
        return false;
    }
    std::istringstream file(text);
    const bool usable = readConfig(file, address, port, settings);
    if (!settings.problem.empty()) report(settings.problem);
    if (!usable) writeCauseTo(cause, path + ": " + diagnoseConfig(text));
    return usable;
}

bool readConfig(std::istream& file, std::string& address, int& port) {
    ServerSettings ignored;
    return readConfig(file, address, port, ignored);
}

bool readConfig(std::istream& file, std::string& address, int& port, ServerSettings& settings,
                std::vector<ConfigStep>* steps) {
    settings = ServerSettings();
    address.clear();
    port = 0;
    std::string memoryLimitProblem, recordLimitProblem, boundsProblem;
    // Lines mean nothing here: a key is everything up to the next '=', so any
    // text a value read leaves behind becomes the front of the next key.
    for (;;) {
        ConfigStep step;
        step.keyStart = offsetOf(file);
        std::getline(file, step.rawKey, '=');
        std::string key = step.rawKey;
        stripBlanks(key);
        // A port that cannot be read leaves the stream failed but not at its
        // end; stopping here keeps such a file from looping for ever. The
        // entries read before it decide.
        if (file.eof() || file.fail()) break;
        step.key = key;
        step.valueStart = offsetOf(file);
        const auto& keys = configKeys();
        step.known = std::find(keys.begin(), keys.end(), key) != keys.end();

        if (key == "bind-ip") {
            file >> address;
            step.value = address;
        } else if (key == "port") {
            int value = 0;
            // Read aside: a failed read stores 0 or a clamped value.
            if (file >> value) {
                port = value;
                step.value = std::to_string(value);
                if (value == 0)
                    step.refusal = "the port is 0";
                else if (value < 1 || value > TCPSocket::kMaxPort)
                    step.refusal = "the port " + std::to_string(value) + " is not one of 1 to 65535";
            } else {
                step.refusal = "the port " + quotedWordAt(file, step.valueStart) +
                               " is not a whole number from -2147483648 to 2147483647";
            }
        } else if (key == "message-memory-limit") {
            memoryLimitProblem = readPositiveEntry(file, key, "bytes", settings.messageMemoryLimit, step);
        } else if (key == "replay-record-limit") {
            recordLimitProblem = readPositiveEntry(file, key, "entries", settings.replayRecordLimit, step);
        } else if (key == "replay-store") {
            // A URI holds '=' of its own, so it must be taken whole here
            // before the next key is read.
            file >> settings.replayStore;
            step.value = settings.replayStore;
        } else if (key == "max-startups") {
            readBound(
                file, "max-startups is not start:rate:full with 1 <= start <= full and rate <= 100",
                [&](const std::string& word) { return parseStartupLimits(word, settings.maxStartups); },
                boundsProblem, step);
        } else if (key == "per-source-startups") {
            readBound(
                file, "per-source-startups is not a count (0 for no bound)",
                [&](const std::string& word) {
                    int count = 0;
                    if (!readCount(word, count)) return false;
                    settings.perSourceStartups = count;
                    return true;
                },
                boundsProblem, step);
        } else if (key == "session-idle-limit") {
            readBound(
                file, "session-idle-limit is not a number of seconds",
                [&](const std::string& word) {
                    int seconds = 0;
                    if (!readCount(word, seconds)) return false;
                    settings.sessionIdleLimit = std::chrono::seconds(seconds);
                    return true;
                },
                boundsProblem, step);
        } else if (key == "agent-port") {
            readBound(
                file, "agent-port is not 0 or a port from 1 to 65535",
                [&](const std::string& word) {
                    int agentPort = 0;
                    if (!readCount(word, agentPort) || agentPort > 65535) return false;
                    settings.agentPort = agentPort;
                    return true;
                },
                boundsProblem, step);
        }
        if (steps) steps->push_back(step);
    }
    for (const std::string* problem : {&memoryLimitProblem, &recordLimitProblem, &boundsProblem})
        if (settings.problem.empty()) settings.problem = *problem;
    return !address.empty() && port >= 1 && port <= TCPSocket::kMaxPort && settings.problem.empty();
}
