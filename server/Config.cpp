// SPDX-License-Identifier: MIT
#include "Config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <sstream>

#include "CauseLine.h"
#include "Log.h"
#include "TCPSocket.h"

namespace {

const char* const kConfigFile = "socket.conf";
const char* const kBindIpKey = "bind-ip";
const char* const kPortKey = "port";
const char* const kMessageMemoryLimitKey = "message-memory-limit";

bool isStrippedBlank(char c) { return c == ' ' || c == '\n' || c == '\v'; }

ConfigStep::Key keyNamed(const std::string& key) {
    if (key == kBindIpKey) return ConfigStep::Key::bindIp;
    if (key == kPortKey) return ConfigStep::Key::port;
    if (key == kMessageMemoryLimitKey) return ConfigStep::Key::messageMemoryLimit;
    return ConfigStep::Key::unknown;
}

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

// Notes the word read in step as well.
void readMemoryLimit(std::istream& file, ServerSettings& settings, ConfigStep& step) {
    std::string word;
    file >> word;
    // A repeated key takes its last value, a good one after a bad one too.
    settings.messageMemoryLimit = byteCount(word);
    settings.problem =
        settings.messageMemoryLimit
            ? ""
            : "TCP: message-memory-limit is not a number of bytes above 0: " + printableText(word);
    step.value = word;
    step.valueRead = settings.messageMemoryLimit.has_value();
}

void writeCauseTo(const ConfigReport& cause, const std::string& line) {
    if (cause) cause(line);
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

// By its full name, so that a cause line says which file it means.
bool loadConfig(std::string& address, int& port) {
    ServerSettings ignored;
    return loadConfig(address, port, ignored);
}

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
        step.valueStart = offsetOf(file);
        step.key = keyNamed(key);

        if (step.key == ConfigStep::Key::bindIp) {
            step.valueRead = static_cast<bool>(file >> address);
            step.value = address;
        } else if (step.key == ConfigStep::Key::port) {
            int value = 0;
            // Read aside: a failed read stores 0 or a clamped value.
            step.valueRead = static_cast<bool>(file >> value);
            if (step.valueRead) port = value;
            step.value = std::to_string(value);
        } else if (step.key == ConfigStep::Key::messageMemoryLimit) {
            readMemoryLimit(file, settings, step);
        }
        if (steps) steps->push_back(step);
    }
    return !address.empty() && port != 0 && settings.problem.empty();
}
