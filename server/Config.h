// SPDX-License-Identifier: MIT
// Reading of socket.conf: the server's listening address and port, and the
// optional entries: the bound on the memory of messages, the bounds on
// unfinished key exchanges and on silent sessions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>

// max-startups = start:rate:full. Up to start unfinished key exchanges every
// new connection is taken; past it one is dropped with a probability that
// rises from rate percent to 100 at full, where every one is dropped. A
// single number N means N:100:N.
struct StartupLimits {
    int start = 100;
    int rate = 30;
    int full = 1000;
};

// The entries of socket.conf beyond the address and the port.
struct ServerSettings {
    // message-memory-limit: the bytes that the sessions may hold for messages
    // at once; nothing for the default.
    std::optional<std::uint64_t> messageMemoryLimit;
    StartupLimits maxStartups;
    // per-source-startups: unfinished key exchanges from one source address;
    // zero for no bound, as behind a balancer whose own bound applies.
    int perSourceStartups = 10;
    // session-idle-limit: a session that sends nothing for this long ends;
    // zero for no bound.
    std::chrono::seconds sessionIdleLimit{600};
    // agent-port: the port on the listening address that answers a
    // balancer's agent check; zero for none.
    int agentPort = 0;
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
// decimal digits, a count above 0; max-startups one word as parseStartupLimits
// reads it; per-source-startups a count, 0 for no bound; session-idle-limit a
// count of seconds; agent-port 0 or a port from 1 to 65535. Any other word is the settings' problem, and the
// answer is false.
bool readConfig(std::istream& text, std::string& address, int& port, ServerSettings& settings);

// The value of a max-startups entry; false for text that is none.
bool parseStartupLimits(const std::string& text, StartupLimits& limits);

// Removes every space, line feed and vertical tab from text, in place.
// Tabs and carriage returns stay.
void stripBlanks(std::string& text);
