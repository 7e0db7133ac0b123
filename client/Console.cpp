// SPDX-License-Identifier: MIT
#include "Console.h"

#include <unistd.h>

#include <cerrno>

#include "CauseLine.h"
#include "CommandWords.h"
#include "ExitStatus.h"
#include "Throughput.h"
#include "WriteAll.h"

namespace {

int consoleOutput = STDOUT_FILENO;
bool noticesShown = true;

// A number's answer ends with its line end, which is skipped; a CR before it
// goes with it.
void skipLineEnd(std::istream& in) {
    if (in.get() == '\r' && in.peek() == '\n') in.get();
}

void dropTrailingCarriageReturn(std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
}

}  // namespace

void setConsoleOutput(int descriptor) { consoleOutput = descriptor; }

bool consoleIsStandardOutput() { return consoleOutput == STDOUT_FILENO; }

void setNoticesShown(bool shown) { noticesShown = shown; }

void endOnClosedOutput() {
    static const char kClosed[] = ": standard output closed; ending the session\n";
    const std::string& name = programName();
    writeAll(STDERR_FILENO, name.data(), name.size());
    writeAll(STDERR_FILENO, kClosed, sizeof kClosed - 1);
    _exit(kFailureStatus);
}

namespace {

// A console that has no reader any more ends the client; one that fails
// otherwise (a full disk) cannot be told about it, and its failures are
// dropped.
void writeTo(int descriptor, const std::string& text) {
    if (descriptor == kNoConsole) return;
    if (!writeAll(descriptor, text) && errno == EPIPE) endOnClosedOutput();
}

}  // namespace

void writeLine(const std::string& text) { writeTo(consoleOutput, text + '\n'); }

void writePrompt(const std::string& prompt) { writeTo(consoleOutput, prompt); }

void writeNotice(const std::string& text) {
    if (noticesShown) writeAll(STDERR_FILENO, text + '\n');
}

void writeReport(const std::string& text) { writeTo(STDOUT_FILENO, text + '\n'); }

Answer readHost(std::istream& in, std::string& host) { return in >> host ? Answer::ok : Answer::endOfInput; }

Answer readPort(std::istream& in, int& port) {
    if (!(in >> port)) return in.eof() ? Answer::endOfInput : Answer::notANumber;
    skipLineEnd(in);
    return Answer::ok;
}

void readCommand(std::istream& in, std::string& line) {
    // A stream that fails for another reason ends the session the same way
    // rather than resending the previous line for ever. A last line without
    // its line end is still a line.
    if (!std::getline(in, line))
        line = kExitCommand;
    else
        dropTrailingCarriageReturn(line);
}

Answer readSize(std::istream& in, double& size, std::string& refusal) {
    std::string line;
    if (!std::getline(in, line)) return Answer::endOfInput;
    const SizeCheck check = checkSize(line);
    if (!check.size) {
        refusal = check.line();
        return Answer::notANumber;
    }
    size = *check.size;
    return Answer::ok;
}
