// SPDX-License-Identifier: MIT
// Why a socket.conf is refused, told by the line at fault. The reader notes
// what it did with every key; this looks over those notes in file order and
// names the first thing that is not a plain "key = value" line. It judges
// nothing the reader has not already refused.
#include <algorithm>
#include <sstream>

#include "Config.h"
#include "TCPSocket.h"

namespace {

// Characters that leave no visible trace on a line.
bool isBlank(char c) { return c == ' ' || c == '\v' || c == '\t' || c == '\r' || c == '\f'; }
bool isWhiteSpace(char c) { return c == '\n' || isBlank(c); }

std::string trimmed(const std::string& text) {
    const auto first = std::find_if_not(text.begin(), text.end(), isBlank);
    const auto last = std::find_if_not(text.rbegin(), text.rend(), isBlank).base();
    return first < last ? std::string(first, last) : std::string();
}

std::string quoted(const std::string& text) { return "\"" + printableText(text) + "\""; }

class FileText {
public:
    explicit FileText(const std::string& text) : text(text) {}

    int lineAt(std::size_t offset) const {
        const auto end = text.begin() + static_cast<long>(std::min(offset, text.size()));
        return 1 + static_cast<int>(std::count(text.begin(), end, '\n'));
    }
    // Where the next word after offset begins, line ends skipped.
    std::size_t wordAfter(std::size_t offset) const {
        while (offset < text.size() && isWhiteSpace(text[offset])) ++offset;
        return offset;
    }
    std::string wordAt(std::size_t offset) const {
        std::size_t end = offset;
        while (end < text.size() && !isWhiteSpace(text[end])) ++end;
        return text.substr(offset, end - offset);
    }
    std::size_t size() const { return text.size(); }

private:
    const std::string& text;
};

// "bind-ip, port and message-memory-limit"
std::string entryNames() {
    const std::vector<Setting>& table = settingsTable();
    std::string names;
    for (std::size_t i = 0; i < table.size(); ++i)
        names += (i == 0 ? "" : i + 1 == table.size() ? " and " : ", ") + table[i].key;
    return names;
}

std::string atLine(int line, const std::string& what) { return "line " + std::to_string(line) + ": " + what; }

// Text of the key's stretch that stands on lines of its own, before the
// line of the key: a comment, or words without '='. The first line of the
// stretch is the rest of the previous value's line.
std::string strayText(const FileText& file, const ConfigStep& step, bool afterValue) {
    std::size_t lineStart = 0;
    for (std::size_t end = step.rawKey.find('\n'); end != std::string::npos;
         lineStart = end + 1, end = step.rawKey.find('\n', lineStart)) {
        const std::string stray = trimmed(step.rawKey.substr(lineStart, end - lineStart));
        if (stray.empty()) continue;
        const int line = file.lineAt(step.keyStart + lineStart);
        if (lineStart == 0 && afterValue) return atLine(line, "text after the value: " + quoted(stray));
        return atLine(line,
                      quoted(stray) + " is no entry: every line is key = value, and there are no comments");
    }
    return "";
}

std::string keyProblem(const FileText& file, const ConfigStep& step) {
    const std::size_t lastLine = step.rawKey.rfind('\n');
    const std::size_t keyOffset = lastLine == std::string::npos ? 0 : lastLine + 1;
    const int line = file.lineAt(step.keyStart + keyOffset);
    std::string key = step.rawKey;
    stripBlanks(key);
    if (key.find('\r') != std::string::npos)
        return atLine(line, "a carriage return before " + quoted(trimmed(step.rawKey.substr(keyOffset))) +
                                ": the file has CR LF line ends, and it needs LF line ends");
    if (key.find('\t') != std::string::npos)
        return atLine(line, "a tab in the key " + quoted(key) + ": only spaces may stand around '='");
    if (step.known) return "";
    if (key.empty()) return atLine(line, "'=' without a key before it");
    return atLine(line, "unknown entry " + quoted(key) + "; the entries are " + entryNames());
}

std::string valueProblem(const FileText& file, const ConfigStep& step) {
    if (!step.known) return "";
    const int keyLine = file.lineAt(step.valueStart);
    const std::size_t valueStart = file.wordAfter(step.valueStart);
    if (valueStart >= file.size() || file.lineAt(valueStart) != keyLine)
        return atLine(keyLine, step.key + " has no value");
    if (!step.refusal.empty()) return atLine(keyLine, step.refusal);
    return "";
}

}  // namespace

std::string diagnoseConfig(const std::string& text) {
    std::istringstream stream(text);
    std::string address;
    int port = 0;
    ServerSettings settings;
    std::vector<ConfigStep> steps;
    if (readConfig(stream, address, port, settings, &steps)) return "";
    const FileText file(text);
    bool afterValue = false;
    for (const ConfigStep& step : steps) {
        for (const std::string& problem :
             {strayText(file, step, afterValue), keyProblem(file, step), valueProblem(file, step)})
            if (!problem.empty()) return problem;
        afterValue = step.known;
    }
    if (std::all_of(text.begin(), text.end(), isWhiteSpace)) return "the file is empty";
    if (address.empty()) return "no bind-ip entry";
    return "no port entry";
}
