// SPDX-License-Identifier: MIT
// Reading of socket.conf, the server's listening address and port.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>

// The entries of socket.conf beyond the address and the port.
struct ServerSettings {
    // message-memory-limit: the bytes that the sessions may hold for messages
    // at once; nothing for the default.
    std::optional<std::uint64_t> messageMemoryLimit;
    // replay-store: the libpq connection URI of the replay store that servers
    // on several machines share; empty for the record in bin/.
    std::string replayStore;
    // The line that says why an entry's value cannot be used; empty while
    // every value read can.
    std::string problem;
};

// Reads socket.conf from the current directory, as the next one does, and
// logs the line that says a file cannot be opened.
bool loadConfig(std::string& address, int& port);
bool loadConfig(std::string& address, int& port, ServerSettings& settings);

// Reads the file at path. Sets address to "" and port to 0 first, then to the
// last bind-ip and port values read. Returns true when the file was read and
// the address is not empty and the port not 0. A file that cannot be opened
// is told to report as one line, without its line end.
bool loadConfig(const std::string& path, std::string& address, int& port,
                const std::function<void(std::string)>& report);
// The same with the further entries. A value that cannot be used is reported
// as well, and rejects the file.
bool loadConfig(const std::string& path, std::string& address, int& port, ServerSettings& settings,
                const std::function<void(std::string)>& report);

// The grammar itself, over any text: what loadConfig does once the file is
// open.
bool readConfig(std::istream& text, std::string& address, int& port);
// The same with the further entries. message-memory-limit takes one word of
// decimal digits, a count above 0; any other word is the settings' problem,
// and the answer is false.
bool readConfig(std::istream& text, std::string& address, int& port, ServerSettings& settings);

// Removes every space, line feed and vertical tab from text, in place.
// Tabs and carriage returns stay.
void stripBlanks(std::string& text);
