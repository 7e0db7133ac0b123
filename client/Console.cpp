// SPDX-License-Identifier: MIT
#include "Console.h"

#include <unistd.h>

#include <cmath>
#include <limits>

#include "CommandWords.h"
#include "WriteAll.h"

namespace {

// A number's answer ends with one more character; usually the line end.
void skipOneCharacter(std::istream& in) { in.get(); }

}  // namespace

// A console that is gone cannot be told about it: failures are dropped.
void writeLine(const std::string& text) { writeAll(STDOUT_FILENO, text + '\n'); }

void writePrompt(const std::string& prompt) { writeAll(STDOUT_FILENO, prompt); }

void writeNotice(const std::string& text) { writeAll(STDERR_FILENO, text + '\n'); }

Answer readHost(std::istream& in, std::string& host) { return in >> host ? Answer::ok : Answer::endOfInput; }

Answer readPort(std::istream& in, int& port) {
    if (!(in >> port)) return in.eof() ? Answer::endOfInput : Answer::notANumber;
    skipOneCharacter(in);
    return Answer::ok;
}

void readCommand(std::istream& in, std::string& line) {
    // A stream that fails for another reason ends the session the same way
    // rather than resending the previous line for ever.
    if (!std::getline(in, line) || in.eof()) line = kExitCommand;
}

Answer readSize(std::istream& in, double& size) {
    if (in >> size && std::isfinite(size)) {
        skipOneCharacter(in);
        return Answer::ok;
    }
    if (in.eof()) return Answer::endOfInput;
    in.clear();
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    return Answer::notANumber;
}
