// SPDX-License-Identifier: MIT
// Reading of socket.conf: the server's listening address and port, and the
// optional bounds on unfinished key exchanges and silent sessions.
#pragma once

#include <chrono>
#include <functional>
#include <istream>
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

struct ServerSettings {
    std::string address;
    int port = 0;
    StartupLimits maxStartups;
    // Unfinished key exchanges from one source address.
    int perSourceStartups = 10;
    // A session that sends nothing for this long ends; zero for no bound.
    std::chrono::seconds sessionIdleLimit{600};
};

// Reads socket.conf from the current directory, as the next one does, and
// logs the line that says a file cannot be opened or an entry is unusable.
bool loadConfig(ServerSettings& settings);
bool loadConfig(std::string& address, int& port);

// Reads the file at path. Sets every setting to its default first (address
// "" and port 0), then to the last value read for it. Returns true when the
// file was read, the address is not empty, the port not 0 and every optional
// entry usable. A file that cannot be opened, and an unusable entry, is told
// to report as one line, without its line end.
bool loadConfig(const std::string& path, ServerSettings& settings,
                const std::function<void(std::string)>& report);
bool loadConfig(const std::string& path, std::string& address, int& port,
                const std::function<void(std::string)>& report);

// The grammar itself, over any text: what loadConfig does once the file is
// open. An unusable optional entry is described in problem, if given.
bool readConfig(std::istream& text, ServerSettings& settings, std::string* problem = nullptr);
bool readConfig(std::istream& text, std::string& address, int& port);

// The value of a max-startups entry; false for text that is none.
bool parseStartupLimits(const std::string& text, StartupLimits& limits);

// Removes every space, line feed and vertical tab from text, in place.
// Tabs and carriage returns stay.
void stripBlanks(std::string& text);
