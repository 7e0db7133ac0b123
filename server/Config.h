// SPDX-License-Identifier: MIT
// Reading of socket.conf, the server's listening address and port.
#pragma once

#include <functional>
#include <istream>
#include <string>

// The entries a file may leave out, each empty when it does.
struct OptionalSettings {
    // replay-store: the libpq connection URI of the shared replay store; the
    // record in bin/ when absent.
    std::string replayStore;
};

// Reads socket.conf from the current directory, as the next one does, and
// logs the line that says a file cannot be opened.
bool loadConfig(std::string& address, int& port);
bool loadConfig(std::string& address, int& port, OptionalSettings& optional);

// Reads the file at path. Sets address to "" and port to 0 first, then to the
// last bind-ip and port values read. Returns true when the file was read and
// the address is not empty and the port not 0. A file that cannot be opened
// is told to report as one line, without its line end.
bool loadConfig(const std::string& path, std::string& address, int& port,
                const std::function<void(std::string)>& report);
bool loadConfig(const std::string& path, std::string& address, int& port,
                const std::function<void(std::string)>& report, OptionalSettings& optional);

// The grammar itself, over any text: what loadConfig does once the file is
// open.
bool readConfig(std::istream& text, std::string& address, int& port);
// The same, with the optional entries (one word each, read as bind-ip is).
bool readConfig(std::istream& text, std::string& address, int& port, OptionalSettings& optional);

// Removes every space, line feed and vertical tab from text, in place.
// Tabs and carriage returns stay.
void stripBlanks(std::string& text);
