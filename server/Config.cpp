// SPDX-License-Identifier: MIT
#include "Config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <limits>
#include <sstream>
#include <type_traits>

#include "CauseLine.h"
#include "FailureReason.h"
#include "Log.h"
#include "PortNumber.h"
#include "TCPSocket.h"

namespace {

const char* const kConfigFile = "socket.conf";

bool isStrippedBlank(char c) { return c == ' ' || c == '\n' || c == '\v'; }
// What may stand before the '#' of a comment line.
bool isBlankBeforeComment(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v'; }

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

void writeCauseTo(const ConfigReport& cause, const std::string& line) {
    if (cause) cause(line);
}

// The word at offset, for a value that failed to read; the stream is left
// failed, as the read left it, so that the reading ends there all the same.
std::string quotedWordAt(std::istream& file, std::size_t offset) {
    file.clear();
    file.seekg(static_cast<std::streamoff>(offset));
    std::string word;
    file >> word;
    file.setstate(std::ios::failbit);
    return "\"" + printableText(word) + "\"";
}

// Digits only, at most nine of them, so that the value fits an int.
bool readCount(const std::string& text, int& value) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::stoi(text);
    return true;
}

// A whole count from least to most, one word of decimal digits: a suffix
// such as "G" is refused rather than read as a count of a few bytes. The int
// counts take at most nine digits, leading zeros included; a 64-bit count as
// many as its value needs.
template <typename Count>
std::function<std::optional<Count>(const std::string&)> countFrom(Count least, Count most) {
    return [least, most](const std::string& word) -> std::optional<Count> {
        Count value = 0;
        if constexpr (std::is_same_v<Count, int>) {
            if (!readCount(word, value)) return std::nullopt;
        } else {
            const char* end = word.data() + word.size();
            const auto [stop, error] = std::from_chars(word.data(), end, value);
            if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos ||
                error != std::errc() || stop != end)
                return std::nullopt;
        }
        if (value < least || value > most) return std::nullopt;
        return value;
    };
}

std::optional<StartupLimits> startupLimits(const std::string& word) {
    StartupLimits limits;
    if (!parseStartupLimits(word, limits)) return std::nullopt;
    return limits;
}

// Keeps a default's type from being read off the default itself, so that
// std::nullopt can be the default of an optional setting.
template <typename T>
struct Named {
    using Type = T;
};

// A setting whose value one word holds and parse judges: a word it takes
// goes to field, and any other is refused with the line
// "<key> <notUsable>: <word>". The word is judged whole, so that a bad value
// is named instead of turning the rest of the file into keys.
template <typename Field, typename Parse>
Setting checked(const char* key, const char* notUsable, Parse parse, Field ServerSettings::*field,
                typename Named<Field>::Type byDefault, Refusal refusal = Refusal::refusesTheFile) {
    return {key, refusal,
            [key, notUsable, parse, field](std::istream& file, const ConfigTarget& to, ConfigStep& step) {
                std::string word;
                file >> word;
                step.value = word;
                if (const auto value = parse(word))
                    to.settings.*field = Field(*value);
                else
                    step.refusal = std::string(key) + " " + notUsable + ": " + printableText(word);
            },
            [field, byDefault](const ConfigTarget& to) { to.settings.*field = byDefault; }};
}

// A setting that takes one word as it stands. The word is read into its
// place, so that a value missing at the end of the file leaves the place
// as it was.
Setting word(const char* key, std::string ServerSettings::*field, const char* byDefault) {
    return {key, Refusal::refusesTheFile,
            [field](std::istream& file, const ConfigTarget& to, ConfigStep& step) {
                file >> to.settings.*field;
                step.value = to.settings.*field;
            },
            [field, byDefault](const ConfigTarget& to) { to.settings.*field = byDefault; }};
}

Setting bindAddress() {
    return {"bind-ip", Refusal::judgedAsThePair,
            [](std::istream& file, const ConfigTarget& to, ConfigStep& step) {
                file >> to.address;
                step.value = to.address;
            },
            [](const ConfigTarget& to) { to.address.clear(); }};
}

// A signed decimal integer read off the stream, whatever follows it. A port
// out of range is still the port read, for the pair to be judged by.
Setting listeningPort() {
    return {"port", Refusal::judgedAsThePair,
            [](std::istream& file, const ConfigTarget& to, ConfigStep& step) {
                int value = 0;
                // Read aside: a failed read stores 0 or a clamped value.
                if (file >> value) {
                    to.port = value;
                    step.value = std::to_string(value);
                    if (value == 0)
                        step.refusal = "the port is 0";
                    else if (!isConnectablePort(value))
                        step.refusal = "the port " + std::to_string(value) + " is not one of 1 to 65535";
                } else {
                    step.refusal = "the port " + quotedWordAt(file, step.valueStart) +
                                   " is not a whole number from -2147483648 to 2147483647";
                }
            },
            [](const ConfigTarget& to) { to.port = 0; }};
}

std::optional<bool> yesOrNo(const std::string& word) {
    if (word == "yes") return true;
    if (word == "no") return false;
    return std::nullopt;
}

constexpr std::uint64_t kLargestCount = std::numeric_limits<std::uint64_t>::max();
constexpr int kLargestNineDigitCount = 999999999;

// The first value of each entry that cannot be used, and the line that
// refuses the file: the entries named first in table order, then the others
// in file order.
class Refusals {
public:
    explicit Refusals(std::size_t settings) : first(settings) {}

    void note(std::size_t setting, const Setting& row, const std::string& refusal) {
        if (first[setting]) return;
        const std::size_t rank = row.refusal == Refusal::refusesTheFileNamedFirst ? setting : first.size();
        first[setting] = Noted{{rank, found++}, "TCP: " + refusal};
    }
    bool refused(std::size_t setting) const { return first[setting].has_value(); }
    std::string line() const {
        const Noted* named = nullptr;
        for (const std::optional<Noted>& noted : first)
            if (noted && (!named || noted->rank < named->rank)) named = &*noted;
        return named ? named->line : "";
    }

private:
    struct Noted {
        std::pair<std::size_t, std::size_t> rank;  // the row's place, or after them all; then the file's
        std::string line;
    };
    std::vector<std::optional<Noted>> first;
    std::size_t found = 0;
};

}  // namespace

// One row per entry. The order is the one the documents and the diagnosis
// give the entries in.
const std::vector<Setting>& settingsTable() {
    static const std::vector<Setting> table = {
        bindAddress(),
        listeningPort(),
        checked("message-memory-limit", "is not a number of bytes above 0",
                countFrom<std::uint64_t>(1, kLargestCount), &ServerSettings::messageMemoryLimit, std::nullopt,
                Refusal::refusesTheFileNamedFirst),
        checked("replay-record-limit", "is not a number of entries above 0",
                countFrom<std::uint64_t>(1, kLargestCount), &ServerSettings::replayRecordLimit, std::nullopt,
                Refusal::refusesTheFileNamedFirst),
        // A URI holds '=' of its own, so it must be taken whole here before
        // the next key is read.
        word("replay-store", &ServerSettings::replayStore, ""),
        checked("max-startups", "is not start:rate:full with 1 <= start <= full and rate <= 100",
                startupLimits, &ServerSettings::maxStartups, StartupLimits()),
        checked("per-source-startups", "is not a count (0 for no bound)",
                countFrom(0, kLargestNineDigitCount), &ServerSettings::perSourceStartups, 10),
        checked("per-source-sessions", "is not a count (0 for no bound)",
                countFrom(0, kLargestNineDigitCount), &ServerSettings::perSourceSessions, 5),
        checked("session-idle-limit", "is not a number of seconds", countFrom(0, kLargestNineDigitCount),
                &ServerSettings::sessionIdleLimit, std::chrono::seconds(600)),
        checked("stop-grace", "is not a number of seconds from 0 to 3600", countFrom(0, 3600),
                &ServerSettings::stopGrace, std::chrono::seconds(30)),
        checked("message-min-rate", "is not a number of bytes a second (0 for no bound)",
                countFrom<std::uint64_t>(0, kLargestCount), &ServerSettings::messageMinRate,
                std::uint64_t{1024}),
        checked("agent-port", "is not 0 or a port from 1 to 65535", countFrom(0, TCPSocket::kMaxPort),
                &ServerSettings::agentPort, 0),
        checked("tls-port", "is not 0 or a port from 1 to 65535", countFrom(0, TCPSocket::kMaxPort),
                &ServerSettings::tlsPort, 0),
        checked("rsa-protocol", "is not yes or no", yesOrNo, &ServerSettings::rsaProtocol, true),
        checked("log-messages", "is not yes or no", yesOrNo, &ServerSettings::logMessages, true),
    };
    return table;
}

const Setting* settingNamed(const std::string& key) {
    const std::vector<Setting>& table = settingsTable();
    const auto row = std::find_if(table.begin(), table.end(), [&](const Setting& s) { return s.key == key; });
    return row == table.end() ? nullptr : &*row;
}

ServerSettings::ServerSettings() {
    std::string address;
    int port = 0;
    const ConfigTarget target{address, port, *this};
    for (const Setting& setting : settingsTable()) setting.putDefault(target);
}

bool parseStartupLimits(const std::string& text, StartupLimits& limits) {
    StartupLimits read;
    const std::size_t first = text.find(':');
    if (first == std::string::npos) {
        if (!readCount(text, read.start)) return false;
        read.rate = 100;
        read.full = read.start;
    } else {
        const std::size_t second = text.find(':', first + 1);
        if (second == std::string::npos || !readCount(text.substr(0, first), read.start) ||
            !readCount(text.substr(first + 1, second - first - 1), read.rate) ||
            !readCount(text.substr(second + 1), read.full))
            return false;
    }
    if (read.start < 1 || read.start > read.full || read.rate > 100) return false;
    limits = read;
    return true;
}

void stripBlanks(std::string& text) {
    std::size_t position = 0;
    while (position < text.size()) {
        if (isStrippedBlank(text[position]))
            text.erase(position, 1);
        else
            ++position;
    }
}

bool loadConfig(std::string& address, int& port) {
    ServerSettings ignored;
    return loadConfig(address, port, ignored);
}

// By its full name, so that a cause line says which file it means.
bool loadConfig(std::string& address, int& port, ServerSettings& settings) {
    return loadConfig(workingDirectory() + "/" + kConfigFile, address, port, settings, logLine,
                      writeCauseLine, writeCauseLine);
}

bool loadConfig(const std::string& path, std::string& address, int& port, const ConfigReport& report) {
    ServerSettings ignored;
    return loadConfig(path, address, port, ignored, report);
}

bool loadConfig(const std::string& path, std::string& address, int& port, ServerSettings& settings,
                const ConfigReport& report, const ConfigReport& cause, const ConfigReport& warn) {
    settings = ServerSettings();
    address.clear();
    port = 0;
    std::string text;
    const FileRead read = readWholeFile(path, text);
    if (!read.opened) report("TCP: Error opening configuration file");
    if (read.error != 0) {
        writeCauseTo(cause, path + ": " + systemErrorText(read.error));
        return false;
    }
    if (warn)
        for (const std::string& warning : configWarnings(text)) warn(path + ": " + warning);
    std::istringstream file(text);
    const bool usable = readConfig(file, address, port, settings);
    if (!settings.problem.empty()) report(settings.problem);
    if (!usable) writeCauseTo(cause, path + ": " + diagnoseConfig(text));
    return usable;
}

ConfigVerdict checkConfig(const std::string& path) {
    ConfigVerdict verdict;
    std::string text;
    const FileRead read = readWholeFile(path, text);
    if (read.error != 0) {
        verdict.refusals.push_back(path + ": " + systemErrorText(read.error));
        return verdict;
    }
    for (const std::string& warning : configWarnings(text)) verdict.warnings.push_back(path + ": " + warning);
    for (const std::string& refusal : configRefusals(text)) verdict.refusals.push_back(path + ": " + refusal);
    std::istringstream file(text);
    verdict.usable = readConfig(file, verdict.address, verdict.port, verdict.settings);
    return verdict;
}

std::string blankComments(std::string text) {
    std::size_t lineStart = 0;
    while (lineStart < text.size()) {
        std::size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string::npos) lineEnd = text.size();
        std::size_t first = lineStart;
        while (first < lineEnd && isBlankBeforeComment(text[first])) ++first;
        if (first < lineEnd && text[first] == '#')
            text.replace(lineStart, lineEnd - lineStart, lineEnd - lineStart, ' ');
        lineStart = lineEnd + 1;
    }
    return text;
}

bool readConfig(std::istream& file, std::string& address, int& port) {
    ServerSettings ignored;
    return readConfig(file, address, port, ignored);
}

bool readConfig(std::istream& text, std::string& address, int& port, ServerSettings& settings,
                ConfigTrace* trace) {
    // Comments go first, as blanks, so that the grammar below never meets one.
    std::istringstream file(
        blankComments(std::string(std::istreambuf_iterator<char>(text), std::istreambuf_iterator<char>())));
    const std::vector<Setting>& table = settingsTable();
    const ConfigTarget target{address, port, settings};
    for (const Setting& setting : table) setting.putDefault(target);
    settings.problem.clear();
    Refusals refusals(table.size());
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
        if (file.eof() || file.fail()) {
            if (trace) {
                trace->restStart = step.keyStart;
                trace->rest = step.rawKey;
            }
            break;
        }
        step.key = key;
        step.valueStart = offsetOf(file);
        const Setting* setting = settingNamed(key);
        step.known = setting != nullptr;
        if (setting) {
            setting->read(file, target, step);
            step.endsTheReading = file.fail();
            if (!step.refusal.empty() && setting->refusal != Refusal::judgedAsThePair)
                refusals.note(static_cast<std::size_t>(setting - table.data()), *setting, step.refusal);
        }
        if (trace) trace->steps.push_back(step);
    }
    // A refused entry yields nothing, not even a good value after the bad one.
    for (std::size_t i = 0; i < table.size(); ++i)
        if (refusals.refused(i)) table[i].putDefault(target);
    settings.problem = refusals.line();
    if (settings.problem.empty() && !address.empty() && portUsable(port, settings)) {
        const std::string clash = listenerProblem(port, settings);
        if (!clash.empty()) settings.problem = "TCP: " + clash;
    }
    return !address.empty() && portUsable(port, settings) && settings.problem.empty();
}

bool portUsable(int port, const ServerSettings& settings) {
    if (port == 0 && !settings.rsaProtocol) return true;
    return isConnectablePort(port);
}

std::string listenerProblem(int port, const ServerSettings& settings) {
    if (!settings.rsaProtocol && settings.tlsPort == 0)
        return "rsa-protocol = no and no tls-port: the server would serve no protocol";
    if (settings.tlsPort == 0) return "";
    const std::string tls = "tls-port " + std::to_string(settings.tlsPort);
    if (settings.rsaProtocol && settings.tlsPort == port) return tls + " is also the port";
    if (settings.tlsPort == settings.agentPort) return tls + " is also the agent-port";
    return "";
}
