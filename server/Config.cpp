// SPDX-License-Identifier: MIT
#include "Config.h"

#include <fstream>

#include "Log.h"

namespace {

const char* const kConfigFile = "socket.conf";

bool isStrippedBlank(char c) { return c == ' ' || c == '\n' || c == '\v'; }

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

bool loadConfig(std::string& address, int& port, OptionalSettings& optional) {
    return loadConfig(kConfigFile, address, port, logLine, optional);
}

bool loadConfig(const std::string& path, std::string& address, int& port,
                const std::function<void(std::string)>& report) {
    OptionalSettings ignored;
    return loadConfig(path, address, port, report, ignored);
}

bool loadConfig(const std::string& path, std::string& address, int& port,
                const std::function<void(std::string)>& report, OptionalSettings& optional) {
    optional = OptionalSettings{};
    address.clear();
    port = 0;
    std::ifstream file(path);
    if (!file.is_open()) {
        report("TCP: Error opening configuration file");
        return false;
    }
    return readConfig(file, address, port, optional);
}

bool readConfig(std::istream& file, std::string& address, int& port) {
    OptionalSettings ignored;
    return readConfig(file, address, port, ignored);
}

bool readConfig(std::istream& file, std::string& address, int& port, OptionalSettings& optional) {
    optional = OptionalSettings{};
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
        } else if (key == "replay-store") {
            // A URI holds '=' of its own, so it must be taken whole here
            // before the next key is read.
            file >> optional.replayStore;
        }
    }
    return !address.empty() && port != 0;
}
