// SPDX-License-Identifier: MIT
// Reading of socket.conf: the server's listening address and port, and the
// optional entries: the bound on the memory of messages, the bound on the
// replay record's entries, the bounds on unfinished key exchanges and on
// silent sessions, whether request text is logged. A line whose first
// character other than a blank is '#' is a comment.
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

// The entries of socket.conf beyond the address and the port. Their
// defaults are the settings table's (settingsTable()).
struct ServerSettings {
    ServerSettings();

    // message-memory-limit: the bytes that the sessions may hold for messages
    // at once; nothing for the default.
    std::optional<std::uint64_t> messageMemoryLimit;
    // replay-record-limit: the entries the replay record of one key pair may
    // hold; nothing for the default.
    std::optional<std::uint64_t> replayRecordLimit;
    StartupLimits maxStartups;
    // per-source-startups: unfinished key exchanges from one source address;
    // zero for no bound, as behind a balancer whose own bound applies.
    int perSourceStartups;
    // per-source-sessions: sessions one source address may hold at once;
    // zero for no bound. An exchange finished past it waits, within its
    // deadline, for one of that address's sessions to end.
    int perSourceSessions;
    // session-idle-limit: a session whose next message does not begin this
    // long after its last whole one ends; zero for no bound.
    std::chrono::seconds sessionIdleLimit;
    // stop-grace: after SIGTERM, how long running sessions may go on before
    // the server stops.
    std::chrono::seconds stopGrace;
    // message-min-rate: the bytes a second a message under way, request or
    // reply, must move at least, measured over windows of the idle limit or
    // 10 s, whichever is shorter; zero for no bound.
    std::uint64_t messageMinRate;
    // replay-store: the libpq connection URI of the replay store that servers
    // on several machines share; empty for the record in bin/.
    std::string replayStore;
    // agent-port: the port on the listening address that answers a
    // balancer's agent check; zero for none.
    int agentPort;
    // tls-port: the port on the listening address that serves TLS; zero for
    // none.
    int tlsPort;
    // rsa-protocol: whether the fixed wire is served on port; without it,
    // port may be left out.
    bool rsaProtocol;
    // log-messages: whether the log shows the text of each echoed request,
    // or only its length.
    bool logMessages;
    // The line that says why an entry's value cannot be used; empty while
    // every value read can.
    std::string problem;
};

// Told one line, without its line end.
using ConfigReport = std::function<void(std::string)>;

// Reads socket.conf from the current directory, as the next ones do: logs
// the lines that say a file cannot be opened or a value cannot be used, and
// writes each piece of the file that is not taken, and the cause of a file
// that cannot be used, to standard error.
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
// and what is wrong with it). warn is told each piece of the file that is
// not taken, as "<path>: line N: ...", before anything else.
bool loadConfig(const std::string& path, std::string& address, int& port, ServerSettings& settings,
                const ConfigReport& report, const ConfigReport& cause = {}, const ConfigReport& warn = {});

// What a start would make of the socket.conf at path, without starting.
struct ConfigVerdict {
    bool usable = false;
    // bind-ip and port as loadConfig reads them.
    std::string address;
    int port = 0;
    ServerSettings settings;
    // Each as "<path>: line N: ...", or "<path>: ..." for the file as a whole.
    std::vector<std::string> warnings;
    std::vector<std::string> refusals;  // empty exactly when usable
};
ConfigVerdict checkConfig(const std::string& path);

// What the reader did with one key it read: the key text as read (before
// its blanks are stripped) and where it began, and the value it then read.
struct ConfigStep {
    std::string rawKey;
    std::size_t keyStart = 0;     // offset of the key text in the file
    std::string key;              // with its blanks stripped
    bool known = false;           // the key of a row of settingsTable()
    std::size_t valueStart = 0;   // offset just after the '='
    std::string value;            // the word read; empty for an unknown key
    std::string refusal;          // why the value cannot be used; empty when it can
    bool endsTheReading = false;  // the value could not be read, and nothing after it is
};

// Every key the reader read and what became of it, and what it read last
// without finding an '=' before the end of the file.
struct ConfigTrace {
    std::vector<ConfigStep> steps;
    std::size_t restStart = 0;
    std::string rest;
};

// Where the reader puts what it reads.
struct ConfigTarget {
    std::string& address;
    int& port;
    ServerSettings& settings;
};

// What a value that cannot be used does to the file.
enum class Refusal {
    // bind-ip and port: the last value read counts, and the pair is judged
    // once the reading ends.
    judgedAsThePair,
    // The file is refused with the entry's line, even when a good value of
    // the same key follows; among several such entries, the one first in the
    // file is named.
    refusesTheFile,
    // The same, and its line is named before those of refusesTheFile
    // entries, wherever it stands in the file; of two such entries, the
    // one earlier in the table.
    refusesTheFileNamedFirst,
};

// One entry of socket.conf: its key, how its value is read and what it may
// be, its default and where it goes.
struct Setting {
    std::string key;
    Refusal refusal;
    // Reads the value at the text's position and puts it in its place when
    // it can be used; notes the value in step.value and, when it cannot be
    // used, why in step.refusal.
    std::function<void(std::istream&, const ConfigTarget&, ConfigStep&)> read;
    std::function<void(const ConfigTarget&)> putDefault;
};

// The entries the reader takes, in the order the documents give them.
const std::vector<Setting>& settingsTable();
// The row of key; nothing for a key that is not one.
const Setting* settingNamed(const std::string& key);

// The grammar itself, over any text: what loadConfig does once the file is
// open.
bool readConfig(std::istream& text, std::string& address, int& port);
// The same with the further entries, each read as its row of
// settingsTable() says. A value that cannot be used is the settings'
// problem, and the answer is false.
// With trace, every key read and what became of it is noted there.
bool readConfig(std::istream& text, std::string& address, int& port, ServerSettings& settings,
                ConfigTrace* trace = nullptr);

// The text with every comment line made blanks of the same length, line end
// kept: the offsets and line numbers of the rest stay as they were.
std::string blankComments(std::string text);

// Why the text of a socket.conf cannot be used, as "line N: ..." for the
// first line that is wrong, or a sentence for an entry that is missing;
// empty when it can be used. Judges exactly what readConfig accepts.
std::string diagnoseConfig(const std::string& text);
// Each piece of the text that a start does not take, as "line N: ...", in
// file order: an unknown key, text after a value and each entry it spoils, a
// line without '=', an entry without a value, what a value that cannot be
// read leaves unread. A key given again is no such piece.
std::vector<std::string> configWarnings(const std::string& text);
// Each thing in the text that refuses a start: every value that cannot be
// used, then what is wrong with the address and port; empty when the text
// can be used.
std::vector<std::string> configRefusals(const std::string& text);

// Whether port serves, or need not: it may be left out (0) when the fixed
// wire is off.
bool portUsable(int port, const ServerSettings& settings);
// Why the listeners that settings and port ask for cannot all be opened
// together (two on one port, or none at all); empty when they can.
std::string listenerProblem(int port, const ServerSettings& settings);

// The value of a max-startups entry; false for text that is none.
bool parseStartupLimits(const std::string& text, StartupLimits& limits);

// Removes every space, line feed and vertical tab from text, in place.
// Tabs and carriage returns stay.
void stripBlanks(std::string& text);
