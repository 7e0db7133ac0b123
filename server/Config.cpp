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
    settings = ServerSettings();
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
        } else if (key == "replay-store") {
            // A URI holds '=' of its own, so it must be taken whole here
            // before the next key is read.
            file >> settings.replayStore;
        }
    }
    return !address.empty() && port != 0 && settings.problem.empty();
}
