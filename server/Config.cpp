// SPDX-License-Identifier: MIT
#include "Config.h"

#include <fstream>

#include "Log.h"

namespace {

const char* const kConfigFile = "socket.conf";

bool isStrippedBlank(char c) { return c == ' ' || c == '\n' || c == '\v'; }

// Digits only, at most nine of them, so that the value fits an int.
bool readCount(const std::string& text, int& value) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::stoi(text);
    return true;
}

// The value of an optional entry: one word, judged whole, so that a bad one
// is named instead of turning the rest of the file into keys.
bool readOptional(std::istream& file, const std::string& key,
                  const std::function<bool(const std::string&)>& take, std::string& problem) {
    std::string word;
    file >> word;
    if (take(word)) return true;
    if (problem.empty()) problem = "TCP: Unusable " + key + " in socket.conf: \"" + word + "\"";
    return false;
}

}  // namespace

void stripBlanks(std::string& text) {
    std::size_t position = 0;
    while (position < text.size()) {
        if (isStrippedBlank(text[position]))
            text.erase(position, 1);
        else
            ++position;
    }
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

bool loadConfig(ServerSettings& settings) { return loadConfig(kConfigFile, settings, logLine); }

bool loadConfig(std::string& address, int& port) { return loadConfig(kConfigFile, address, port, logLine); }

bool loadConfig(const std::string& path, ServerSettings& settings,
                const std::function<void(std::string)>& report) {
    settings = ServerSettings();
    std::ifstream file(path);
    if (!file.is_open()) {
        report("TCP: Error opening configuration file");
        return false;
    }
    std::string problem;
    const bool usable = readConfig(file, settings, &problem);
    if (!problem.empty()) report(problem);
    return usable;
}

bool loadConfig(const std::string& path, std::string& address, int& port,
                const std::function<void(std::string)>& report) {
    ServerSettings settings;
    const bool usable = loadConfig(path, settings, report);
    address = settings.address;
    port = settings.port;
    return usable;
}

bool readConfig(std::istream& file, std::string& address, int& port) {
    ServerSettings settings;
    const bool usable = readConfig(file, settings);
    address = settings.address;
    port = settings.port;
    return usable;
}

bool readConfig(std::istream& file, ServerSettings& settings, std::string* problemOut) {
    settings = ServerSettings();
    std::string problem;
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
            file >> settings.address;
        } else if (key == "port") {
            int value = 0;
            // Read aside: a failed read stores 0 or a clamped value.
            if (file >> value) settings.port = value;
        } else if (key == "max-startups") {
            readOptional(
                file, key,
                [&](const std::string& word) { return parseStartupLimits(word, settings.maxStartups); },
                problem);
        } else if (key == "per-source-startups") {
            readOptional(
                file, key,
                [&](const std::string& word) {
                    return readCount(word, settings.perSourceStartups) && settings.perSourceStartups > 0;
                },
                problem);
        } else if (key == "session-idle-limit") {
            readOptional(
                file, key,
                [&](const std::string& word) {
                    int seconds = 0;
                    if (!readCount(word, seconds)) return false;
                    settings.sessionIdleLimit = std::chrono::seconds(seconds);
                    return true;
                },
                problem);
        }
    }
    if (problemOut) *problemOut = problem;
    return !settings.address.empty() && settings.port != 0 && problem.empty();
}
