// SPDX-License-Identifier: MIT
// Why a socket.conf is refused, told by the line at fault, and what of it a
// start does not take. The reader notes what it did with every key; this
// looks over those notes in file order. It judges nothing the reader has not
// already judged.
#include <algorithm>
#include <sstream>
#include <string_view>

#include "Config.h"
#include "PortNumber.h"
#include "TCPSocket.h"
#include "Trimmed.h"

namespace {

// Characters that leave no visible trace on a line.
const char* const kBlanks = " \v\t\r\f";
// The string_view ends before the terminating zero, so a NUL byte in the file counts as visible
// and is reported like other text.
bool isBlank(char c) { return std::string_view(kBlanks).find(c) != std::string_view::npos; }
bool isWhiteSpace(char c) { return c == '\n' || isBlank(c); }

std::string trimmed(const std::string& text) { return securesocket::trimmed(text, kBlanks); }

std::string quoted(const std::string& text) { return "\"" + printableText(text) + "\""; }

// Turns the offsets in the reader's notes into lines and words. Those offsets were taken in the
// original text, while both callers and diagnoseConfig hand in the text from blankComments, so the
// line numbers hold only if blanking a comment keeps the length and the line ends.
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
    // Empty when offset stands on white space or at the end of the text. An offset beyond size()
    // makes substr throw, so check against size() first, as Warnings::value does.
    std::string wordAt(std::size_t offset) const {
        std::size_t end = offset;
        while (end < text.size() && !isWhiteSpace(text[end])) ++end;
        return text.substr(offset, end - offset);
    }
    std::size_t size() const { return text.size(); }
    // From offset to the end of its line.
    std::string restOfLine(std::size_t offset) const {
        const std::size_t end = text.find('\n', offset);
        return text.substr(offset, end == std::string::npos ? std::string::npos : end - offset);
    }
    // The first character at or after offset that shows; size() if none.
    std::size_t visibleFrom(std::size_t offset) const {
        while (offset < text.size() && isWhiteSpace(text[offset])) ++offset;
        return offset;
    }

private:
    // A reference, not a copy: the string must outlive this object, so a temporary must not be
    // passed to the constructor.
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
    // The loop handles just the pieces that end in a line feed. What follows the last one is the
    // key itself and belongs to keyProblem, so a stretch without a line feed gives "".
    std::size_t lineStart = 0;
    for (std::size_t end = step.rawKey.find('\n'); end != std::string::npos;
         lineStart = end + 1, end = step.rawKey.find('\n', lineStart)) {
        const std::string stray = trimmed(step.rawKey.substr(lineStart, end - lineStart));
        if (stray.empty()) continue;
        const int line = file.lineAt(step.keyStart + lineStart);
        // The first piece shares its line with whatever came before the stretch. After a value it
        // is surplus text there; at the start of the file or after an unknown entry it is reported
        // as a line that is no entry.
        if (lineStart == 0 && afterValue) return atLine(line, "text after the value: " + quoted(stray));
        return atLine(line, quoted(stray) + " is no entry: every line is key = value, or a comment (#)");
    }
    return "";
}

// Problems are placed on the line where the key itself stands, past the last line feed of the
// stretch, and not on the line where the stretch begins.
std::string keyProblem(const FileText& file, const ConfigStep& step) {
    const std::size_t lastLine = step.rawKey.rfind('\n');
    const std::size_t keyOffset = lastLine == std::string::npos ? 0 : lastLine + 1;
    const int line = file.lineAt(step.keyStart + keyOffset);
    std::string key = step.rawKey;
    stripBlanks(key);
    // The search covers the whole stretch, so a carriage return that ends an earlier line is found
    // too; the message still quotes just the key's own line.
    if (key.find('\r') != std::string::npos)
        return atLine(line, "a carriage return before " + quoted(trimmed(step.rawKey.substr(keyOffset))) +
                                ": the file has CR LF line ends, and it needs LF line ends");
    if (key.find('\t') != std::string::npos)
        return atLine(line, "a tab in the key " + quoted(key) + ": only spaces may stand around '='");
    // Known keys leave here, after the two character tests and not before, so those tests apply to
    // them as well.
    if (step.known) return "";
    if (key.empty()) return atLine(line, "'=' without a key before it");
    return atLine(line, "unknown entry " + quoted(key) + "; the entries are " + entryNames());
}

std::string valueProblem(const FileText& file, const ConfigStep& step) {
    // An unknown key has been reported by keyProblem, and there is no rule to judge its value by.
    if (!step.known) return "";
    const int keyLine = file.lineAt(step.valueStart);
    const std::size_t valueStart = file.wordAfter(step.valueStart);
    if (valueStart >= file.size() || file.lineAt(valueStart) != keyLine)
        return atLine(keyLine, step.key + " has no value");
    if (!step.refusal.empty()) return atLine(keyLine, step.refusal);
    return "";
}

// ---- What a start does not take ----

// One line's part of a key text, and where it begins in the file.
struct Piece {
    std::size_t offset;
    std::string text;
};

// Gives at least one piece, so back() can be used on the result without a check. The last piece is
// what follows the last line feed and may be empty. "x\nport " with start 10 gives "x" at 10 and
// "port " at 12.
std::vector<Piece> linesOf(const std::string& keyText, std::size_t start) {
    std::vector<Piece> lines;
    for (std::size_t from = 0;;) {
        const std::size_t end = keyText.find('\n', from);
        lines.push_back({start + from, keyText.substr(from, end == std::string::npos ? end : end - from)});
        if (end == std::string::npos) return lines;
        from = end + 1;
    }
}

// False for an empty text too, since all_of holds for an empty range.
bool shows(const std::string& text) { return !std::all_of(text.begin(), text.end(), isWhiteSpace); }

// What the reading before a key text left at its front: nothing, the rest
// of a value's line, or the value of an entry that was not taken.
enum class Before { fileStart, value, unknownEntry };

// The entry whose key is nearest to key, one or two edits away; empty when
// none is.
std::string nearestKey(const std::string& key) {
    // Edit distance by insertions, deletions and replacements, kept in a single row. Swapped
    // letters cost two: "prot" is 2 away from "port".
    const auto distance = [](const std::string& a, const std::string& b) {
        std::vector<std::size_t> row(b.size() + 1);
        for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
        for (std::size_t i = 1; i <= a.size(); ++i) {
            std::size_t diagonal = row[0];
            row[0] = i;
            for (std::size_t j = 1; j <= b.size(); ++j) {
                // Saved before the cell is overwritten, because the next column needs it as its
                // diagonal.
                const std::size_t above = row[j];
                row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
                diagonal = above;
            }
        }
        return row[b.size()];
    };
    std::string nearest;
    // One more than the largest distance accepted. The comparison below is strict, so a distance
    // of 3 suggests nothing, and of two equally near keys the earlier in the table wins.
    std::size_t best = 3;
    for (const Setting& setting : settingsTable()) {
        const std::size_t d = distance(key, setting.key);
        if (d < best) {
            best = d;
            nearest = setting.key;
        }
    }
    return nearest;
}

// Collects the messages in the order of the calls, so the caller must go through the file from
// front to back. It keeps a reference to file, which must outlive it.
class Warnings {
public:
    explicit Warnings(const FileText& file) : file(file) {}

    void add(std::size_t offset, const std::string& what) {
        lines.push_back(atLine(file.lineAt(offset), what));
    }
    void textAfterValue(std::size_t offset, const std::string& key, const std::string& text) {
        add(offset, "text after the value of " + key + ", " + quoted(trimmed(text)) + ", ignored");
    }
    void strayLine(const Piece& line) {
        if (shows(line.text)) add(line.offset, quoted(trimmed(line.text)) + " is not key = value, ignored");
    }
    // The lines of a key text before the one its '=' stands on.
    void linesBefore(const std::vector<Piece>& lines, Before before, const std::string& previousKey) {
        // Stops before the last piece, which the caller judges itself. Piece 0 is a line of its
        // own only at the start of the file; after an entry that was not taken it is the rest of
        // that entry's value and is passed over in silence.
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
            if (i > 0 || before == Before::fileStart)
                strayLine(lines[i]);
            else if (before == Before::value && shows(lines[i].text))
                textAfterValue(lines[i].offset, previousKey, lines[i].text);
        }
    }
    void keyNotTaken(const ConfigStep& step, const Piece& keyLine) {
        std::string written = keyLine.text;
        stripBlanks(written);
        std::string cleaned = written;
        // Taken out wherever they stand. If the key names a setting only after this, the tab or
        // carriage return is what kept it from being taken.
        cleaned.erase(
            std::remove_if(cleaned.begin(), cleaned.end(), [](char c) { return c == '\t' || c == '\r'; }),
            cleaned.end());
        // The key is right as written on its own line, yet the step is not known, so the cause is
        // looked for in the lines before it.
        if (settingNamed(written))
            add(keyLine.offset, "entry " + quoted(written) + " not taken: " + spoiler(step, keyLine));
        else if (settingNamed(cleaned))
            add(keyLine.offset, "entry " + quoted(cleaned) + " not taken: a " +
                                    (written.find('\t') != std::string::npos ? "tab" : "carriage return") +
                                    " in its key (only spaces may stand around '=')");
        else if (written.empty())
            add(keyLine.offset, "'=' without a key, ignored");
        else {
            const std::string nearest = nearestKey(written);
            add(keyLine.offset, "unknown entry " + quoted(written) + ", ignored" +
                                    (nearest.empty() ? "" : " (did you mean " + nearest + "?)"));
        }
    }
    // Gives up to two warnings: one for a value that is missing or comes from a later line, and
    // one for text the reader never reached. With a refusal noted, the first is left out.
    void value(const ConfigStep& step) {
        const std::size_t wordStart = file.wordAfter(step.valueStart);
        const int keyLine = file.lineAt(step.valueStart);
        if (step.refusal.empty() && wordStart >= file.size())
            add(step.valueStart, step.key + " has no value, ignored");
        else if (step.refusal.empty() && file.lineAt(wordStart) != keyLine)
            add(step.valueStart, step.key + " has no value: it takes " + quoted(file.wordAt(wordStart)) +
                                     " from line " + std::to_string(file.lineAt(wordStart)));
        if (!step.endsTheReading || wordStart >= file.size()) return;
        // Starts behind the word that stopped the reading, so that word is not itself called
        // unread. If nothing visible follows, there is no warning.
        const std::size_t unread = file.visibleFrom(wordStart + file.wordAt(wordStart).size());
        if (unread < file.size())
            add(unread, "not read, nor anything after it: the reading stops at the " + step.key +
                            " on line " + std::to_string(keyLine) + ", whose value cannot be read");
    }
    // Moves the list out, so call it once, after the last warning has been added.
    std::vector<std::string> take() { return std::move(lines); }

private:
    // Why a key that is an entry's was not taken: what stood before it.
    std::string spoiler(const ConfigStep& step, const Piece& keyLine) const {
        // The part of the stretch before the key's own line. keyLine must therefore be the last
        // piece of this same step, or the subtraction gives a wrong length.
        const std::string before = step.rawKey.substr(0, keyLine.offset - step.keyStart);
        const auto visible = std::find_if_not(before.begin(), before.end(), isWhiteSpace);
        if (visible != before.end())
            return "the text left over on line " +
                   std::to_string(
                       file.lineAt(step.keyStart + static_cast<std::size_t>(visible - before.begin()))) +
                   " runs into its key";
        // Nothing visible stands before the key, so an invisible character is sought. Spaces, line
        // feeds and vertical tabs are passed over, which leaves a carriage return, a tab or a form
        // feed. For a stretch "\r\nport " it is the carriage return, on the line before the key.
        const auto unseen = std::find_if_not(before.begin(), before.end(),
                                             [](char c) { return c == ' ' || c == '\n' || c == '\v'; });
        const std::size_t at = step.keyStart + static_cast<std::size_t>(unseen - before.begin());
        if (unseen != before.end() && *unseen == '\r')
            return "line " + std::to_string(file.lineAt(at)) +
                   " ends in a carriage return (the file has CR LF line ends, and it needs LF line ends)";
        return "the invisible character " + quoted(std::string(1, unseen == before.end() ? ' ' : *unseen)) +
               " on line " + std::to_string(file.lineAt(at)) + " runs into its key";
    }

    const FileText& file;
    std::vector<std::string> lines;
};

// What the reader made of a text, every step noted.
struct Reading {
    bool usable = false;
    std::string address;
    int port = 0;
    ServerSettings settings;
    ConfigTrace trace;
};

// Runs the real reader over the text again, so the diagnosis rests on the same decisions as a
// start. An address left empty or a port left at 0 shows that the reader set none.
Reading readNoted(const std::string& text) {
    std::istringstream stream(text);
    Reading reading;
    reading.usable = readConfig(stream, reading.address, reading.port, reading.settings, &reading.trace);
    return reading;
}

}  // namespace

// For each step the lines before its key come first and then the entry itself, which keeps the
// warnings in file order.
std::vector<std::string> configWarnings(const std::string& original) {
    const ConfigTrace trace = readNoted(original).trace;
    const std::string text = blankComments(original);
    const FileText file(text);
    Warnings warnings(file);
    Before before = Before::fileStart;
    std::string previousKey;
    for (const ConfigStep& step : trace.steps) {
        const std::vector<Piece> lines = linesOf(step.rawKey, step.keyStart);
        warnings.linesBefore(lines, before, previousKey);
        // No line feed in the stretch means that the key follows the previous value on the same
        // line. In "port = 80 a = 1 b = 2" the step for a reports "a = 1 b = 2" as text after the
        // value of port; the step for b then finds an entry not taken before it and adds nothing.
        const bool onTheLineBefore = lines.size() == 1 && before != Before::fileStart;
        // A key on the line of the value before it is text after that value;
        // on the line of an entry not taken, part of that entry's value.
        if (step.known)
            warnings.value(step);
        else if (onTheLineBefore && before == Before::value)
            warnings.textAfterValue(step.keyStart, previousKey, file.restOfLine(step.keyStart));
        else if (!onTheLineBefore)
            warnings.keyNotTaken(step, lines.back());
        before = step.known ? Before::value : Before::unknownEntry;
        // Stays at the last known key. It is read only while before is value, that is, when that
        // key belongs to the step just before.
        if (step.known) previousKey = step.key;
    }
    const std::vector<Piece> rest = linesOf(trace.rest, trace.restStart);
    warnings.linesBefore(rest, before, previousKey);
    // The last piece has no '=' after it. It is a stray line if it has a line to itself, and
    // otherwise surplus text after a value; after an entry not taken it is part of that value and
    // is not mentioned.
    if (rest.size() > 1 || before == Before::fileStart)
        warnings.strayLine(rest.back());
    else if (before == Before::value && shows(rest.back().text))
        warnings.textAfterValue(rest.back().offset, previousKey, rest.back().text);
    return warnings.take();
}

// Gathers all the refusals, where diagnoseConfig stops at the first problem. Stray lines and
// unknown keys are left out here. An unusable file gives at least one message.
std::vector<std::string> configRefusals(const std::string& original) {
    const Reading reading = readNoted(original);
    if (reading.usable) return {};
    // Looks at the original, not the blanked text, so a file of nothing but comments is not called
    // empty.
    if (std::all_of(original.begin(), original.end(), isWhiteSpace)) return {"the file is empty"};
    const std::string text = blankComments(original);
    const FileText file(text);
    std::vector<std::string> refusals;
    const ConfigStep* lastAddress = nullptr;
    const ConfigStep* lastPort = nullptr;
    for (const ConfigStep& step : reading.trace.steps) {
        const Setting* setting = settingNamed(step.key);
        if (!step.known || !setting) continue;
        // These entries are judged after the loop by what the reader ended up with. A repeated
        // entry replaces the one before, so a bad first port is not reported when a later one is
        // usable.
        if (setting->refusal == Refusal::judgedAsThePair) {
            (setting->key == "port" ? lastPort : lastAddress) = &step;
        } else if (!step.refusal.empty()) {
            // Never adds an empty text: the step is known and has a refusal, so valueProblem
            // returns either that or the missing value.
            refusals.push_back(valueProblem(file, step));
        }
    }
    const auto pairProblem = [&](const ConfigStep* last, const std::string& missing) {
        const std::string problem = last ? valueProblem(file, *last) : "";
        refusals.push_back(problem.empty() ? missing : problem);
    };
    if (reading.address.empty()) pairProblem(lastAddress, "no bind-ip entry");
    if (!portUsable(reading.port, reading.settings)) pairProblem(lastPort, "no port entry");
    // Both the address and the port are usable and no other entry was refused, so the cause lies
    // in the port and the settings taken together.
    if (refusals.empty()) refusals.push_back(listenerProblem(reading.port, reading.settings));
    return refusals;
}

// Returns the first problem in file order, or "" for a usable text. What is missing altogether has
// no line, so it is considered only after all steps have passed.
std::string diagnoseConfig(const std::string& original) {
    const Reading reading = readNoted(original);
    if (reading.usable) return "";
    const ConfigTrace& trace = reading.trace;
    const std::string text = blankComments(original);
    const FileText file(text);
    bool afterValue = false;
    // The three checks follow the order of the text within a step: lines before the key, the key,
    // the value. All three are worked out before the first that is not empty is returned.
    for (const ConfigStep& step : trace.steps) {
        for (const std::string& problem :
             {strayText(file, step, afterValue), keyProblem(file, step), valueProblem(file, step)})
            if (!problem.empty()) return problem;
        afterValue = step.known;
    }
    if (std::all_of(original.begin(), original.end(), isWhiteSpace)) return "the file is empty";
    if (reading.address.empty()) return "no bind-ip entry";
    if (!portUsable(reading.port, reading.settings)) return "no port entry";
    return listenerProblem(reading.port, reading.settings);
}
