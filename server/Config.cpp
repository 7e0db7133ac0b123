// SPDX-License-Identifier: MIT
#include "Config.h"

#include <charconv>
#include <fstream>

#include "Log.h"
#include "TCPSocket.h"

namespace {

const char* const kConfigFile = "socket.conf";

bool isStrippedBlank(char c) { return c == ' ' || c == '\n' || c == '\v'; }

// A count of bytes in plain decimal digits, above 0. A suffix such as "G" is
// refused rather than read as a count of a few bytes.
std::optional<std::uint64_t> byteCount(const std::string& word) {
    std::uint64_t value = 0;
    const char* end = word.data() + word.size();
    const auto [stop, error] = std::from_chars(word.data(), end, value);
    if (word.empty() || word[0] == '+' || error != std::errc() || stop != end || value == 0)
        return std::nullopt;
    return value;
}

void readMemoryLimit(std::istream& file, ServerSettings& settings) {
    std::string word;
    file >> word;
    // A repeated key takes its last value, a good one after a bad one too.
    settings.messageMemoryLimit = byteCount(word);
    settings.problem =
        settings.messageMemoryLimit
            ? ""
            : "TCP: message-memory-limit is not a number of bytes above 0: " + printableText(word);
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
               const std::function<bool(const std::string&)>& take, std::string& problem) {
    std::string word;
    file >> word;
    if (!take(word) && problem.empty()) problem = "TCP: " + what + ": " + printableText(word);
}

}  // namespace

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

bool loadConfig(std::string& address, int& port) { return loadConfig(kConfigFile, address, port, logLine); }

bool loadConfig(std::string& address, int& port, ServerSettings& settings) {
    return loadConfig(kConfigFile, address, port, settings, logLine);
}

bool loadConfig(const std::string& path, std::string& address, int& port,
                const std::function<void(std::string)>& report) {
    ServerSettings ignored;
    return loadConfig(path, address, port, ignored, report);
}

bool loadConfig(const std::string& path, std::string& address, int& port, ServerSettings& settings,
                const std::function<void(std::string)>& report) {
    address.clear();
    port = 0;
    std::ifstream file(path);
    if (!file.is_open()) {
        report("TCP: Error opening configuration file");
        return false;
    }
    const bool usable = readConfig(file, address, port, settings);
    if (!settings.problem.empty()) report(settings.problem);
    return usable;
}

bool readConfig(std::istream& file, std::string& address, int& port) {
    ServerSettings ignored;
    return readConfig(file, address, port, ignored);
}

bool readConfig(std::istream& file, std::string& address, int& port, ServerSettings& settings) {
    settings = ServerSettings();
    address.clear();
    port = 0;
    std::string boundsProblem;
    // Lines mean nothing here: a key is everything up to the next '=', so any
    // text a value read leaves behind becomes the front of the next key.
    for (;;) {
        std::string key;
        std::getline(file, key, '=');
        stripBlanks(key);
        // A port that cannot be read leaves the stream failed but not at its
        // end; stopping here keeps such a file from looping for ever. The
        // entries read before it decide.
        if (file.eof() || file.fail()) break;

        if (key == "bind-ip") {
            file >> address;
        } else if (key == "port") {
            int value = 0;
            // Read aside: a failed read stores 0 or a clamped value.
            if (file >> value) port = value;
        } else if (key == "message-memory-limit") {
            readMemoryLimit(file, settings);
        } else if (key == "max-startups") {
            readBound(
                file, "max-startups is not start:rate:full with 1 <= start <= full and rate <= 100",
                [&](const std::string& word) { return parseStartupLimits(word, settings.maxStartups); },
                boundsProblem);
        } else if (key == "per-source-startups") {
            readBound(
                file, "per-source-startups is not a count (0 for no bound)",
                [&](const std::string& word) {
                    int count = 0;
                    if (!readCount(word, count)) return false;
                    settings.perSourceStartups = count;
                    return true;
                },
                boundsProblem);
        } else if (key == "session-idle-limit") {
            readBound(
                file, "session-idle-limit is not a number of seconds",
                [&](const std::string& word) {
                    int seconds = 0;
                    if (!readCount(word, seconds)) return false;
                    settings.sessionIdleLimit = std::chrono::seconds(seconds);
                    return true;
                },
                boundsProblem);
        } else if (key == "agent-port") {
            readBound(
                file, "agent-port is not 0 or a port from 1 to 65535",
                [&](const std::string& word) {
                    int agentPort = 0;
                    if (!readCount(word, agentPort) || agentPort > 65535) return false;
                    settings.agentPort = agentPort;
                    return true;
                },
                boundsProblem);
        }
    }
    if (settings.problem.empty()) settings.problem = boundsProblem;
    return !address.empty() && port != 0 && settings.problem.empty();
}
