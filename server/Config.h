// SPDX-License-Identifier: MIT
// Reading of socket.conf, the server's listening address and port.
#pragma once

#include <functional>
#include <istream>
#include <optional>
#include <string>

// The optional entries of socket.conf; each is unset when the file has none.
struct ConfigSettings {
    // replay-record-limit: the entries a key pair's replay record may hold,
    // at least 1.
    std::optional<long long> replayRecordLimit;
};

// Reads socket.conf from the current directory, as the next one does, and
// logs the line that says a file cannot be opened.
bool loadConfig(std::string& address, int& port);
bool loadConfig(std::string& address, int& port, ConfigSettings& settings);

// Reads the file at path. Sets address to "" and port to 0 first, then to the
// last bind-ip and port values read. Returns true when the file was read and
// the address is not empty and the port one of 1 to 65535. A file that cannot be opened
// is told to report as one line, without its line end.
bool loadConfig(const std::string& path, std::string& address, int& port,
                const std::function<void(std::string)>& report);

// The grammar itself, over any text: what loadConfig does once the file is
// open.
bool readConfig(std::istream& text, std::string& address, int& port);
// The same with the optional entries; a value of one that is not a number of
// its range makes the file unusable.
bool readConfig(std::istream& text, std::string& address, int& port, ConfigSettings& settings);

// Removes every space, line feed and vertical tab from text, in place.
// Tabs and carriage returns stay.
void stripBlanks(std::string& text);
