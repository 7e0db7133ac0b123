// SPDX-License-Identifier: MIT
// Reading of socket.conf: the server's listening address and port, and the
// optional entries: the bound on the memory of messages, the bound on the
// replay record's entries, the bounds on unfinished key exchanges and on
// silent sessions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <vector>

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
    // replay-record-limit: the entries the replay record of one key pair may
    // hold; nothing for the default.
    std::optional<std::uint64_t> replayRecordLimit;
    StartupLimits maxStartups;
    // per-source-startups: unfinished key exchanges from one source address;
    // zero for no bound, as behind a balancer whose own bound applies.
    int perSourceStartups = 10;
    // session-idle-limit: a session that sends nothing for this long ends;
    // zero for no bound.
    std::chrono::seconds sessionIdleLimit{600};
    // replay-store: the libpq connection URI of the replay store that servers
    // on several machines share; empty for the record in bin/.
    std::string replayStore;
    // agent-port: the port on the listening address that answers a
    // balancer's agent check; zero for none.
    int agentPort = 0;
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
// the address is not empty and the port one of 1 to 65535. A file that
// cannot be opened is told to report as one line, without its line end.
bool loadConfig(const std::string& path, std::string& address, int& port,
                const std::function<void(std::string)>& report);
// The same with the further entries. A value that cannot be used is reported
// as well, and rejects the file. When the file cannot be used, cause is told
// why, as "<path>: <reason>" (the system's reason, or the line that is wrong
// and what is wrong with it).
bool loadConfig(const std::string& path, std::string& address, int& port, ServerSettings& settings,
                const ConfigReport& report, const ConfigReport& cause = {});

// What the reader did with one key it read: the key text as read (before
// its blanks are stripped) and where it began, and the value it then read.
struct ConfigStep {
    std::string rawKey;
    std::size_t keyStart = 0;    // offset of the key text in the file
    std::string key;             // with its blanks stripped
    bool known = false;          // one of configKeys()
    std::size_t valueStart = 0;  // offset just after the '='
    std::string value;           // the word read; empty for an unknown key
    std::string refusal;         // why the value cannot be used; empty when it can
};

// The entries the reader takes, in the order the documents give them.
const std::vector<std::string>& configKeys();

// The grammar itself, over any text: what loadConfig does once the file is
// open.
bool readConfig(std::istream& text, std::string& address, int& port);
// The same with the further entries. message-memory-limit and
// replay-record-limit each take one word of decimal digits, a count above 0;
// replay-store one word; max-startups one word as parseStartupLimits reads
// it; per-source-startups a count, 0 for no bound; session-idle-limit a count
// of seconds; agent-port 0 or a port from 1 to 65535. Any other word is the
// settings' problem, and the answer is false.
// With steps, every key read and what became of it is noted there.
bool readConfig(std::istream& text, std::string& address, int& port, ServerSettings& settings,
                std::vector<ConfigStep>* steps = nullptr);

// Why the text of a socket.conf cannot be used, as "line N: ..." for the
// first line that is wrong, or a sentence for an entry that is missing;
// empty when it can be used. Judges exactly what readConfig accepts.
std::string diagnoseConfig(const std::string& text);

// The value of a max-startups entry; false for text that is none.
bool parseStartupLimits(const std::string& text, StartupLimits& limits);

// Removes every space, line feed and vertical tab from text, in place.
// Tabs and carriage returns stay.
void stripBlanks(std::string& text);
