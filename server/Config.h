// SPDX-License-Identifier: MIT
// Reading of socket.conf, the server's listening address and port.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <vector>

// The entries of socket.conf beyond the address and the port.
struct ServerSettings {
    // message-memory-limit: the bytes that the sessions may hold for messages
    // at once; nothing for the default.
    std::optional<std::uint64_t> messageMemoryLimit;
    // The line that says why an entry's value cannot be used; empty while
    // every value read can.
    std::string problem;
};

// Told one line, without its line end.
using ConfigReport = std::function<void(std::string)>;

// Reads socket.conf from the current directory, as the next ones do: logs
// the lines that say a file cannot be opened or a value cannot be used, and
// writes the cause of a file that cannot be used to standard error.
bool loadConfig(std::string& address, int& port);
bool loadConfig(std::string& address, int& port, ServerSettings& settings);

// Reads the file at path. Sets address to "" and port to 0 first, then to the
// last bind-ip and port values read. Returns true when the file was read and
// the address is not empty and the port not 0. A file that cannot be opened
// is told to report as one line, without its line end.
bool loadConfig(const std::string& path, std::string& address, int& port, const ConfigReport& report);
// The same with the further entries. A value that cannot be used is reported
// as well, and rejects the file. When the file cannot be used, cause is told
// why, as "<path>: <reason>" (the system's reason, or the line that is wrong
// and what is wrong with it).
bool loadConfig(const std::string& path, std::string& address, int& port, ServerSettings& settings,
                const ConfigReport& report, const ConfigReport& cause = {});

// What the reader did with one key it read: the key text as read (before
// its blanks are stripped) and where it began, and the value it then read.
struct ConfigStep {
    enum class Key { bindIp, port, messageMemoryLimit, unknown };
    std::string rawKey;
    std::size_t keyStart = 0;  // offset of the key text in the file
    Key key = Key::unknown;
    std::size_t valueStart = 0;  // offset just after the '='
    std::string value;           // as read; empty for an unknown key
    bool valueRead = false;      // false: the value could not be read or used
};

// The grammar itself, over any text: what loadConfig does once the file is
// open.
bool readConfig(std::istream& text, std::string& address, int& port);
// The same with the further entries. message-memory-limit takes one word of
// decimal digits, a count above 0; any other word is the settings' problem,
// and the answer is false. With steps, every key read and what became of it
// is noted there.
bool readConfig(std::istream& text, std::string& address, int& port, ServerSettings& settings,
                std::vector<ConfigStep>* steps = nullptr);

// Why the text of a socket.conf cannot be used, as "line N: ..." for the
// first line that is wrong, or a sentence for an entry that is missing;
// empty when it can be used. Judges exactly what readConfig accepts.
std::string diagnoseConfig(const std::string& text);

// Removes every space, line feed and vertical tab from text, in place.
// Tabs and carriage returns stay.
void stripBlanks(std::string& text);
