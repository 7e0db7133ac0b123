#include "Console.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>

namespace {

void writeAll(const std::string& text, int fd = STDOUT_FILENO) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a console that is gone cannot be told about it
        done += static_cast<std::size_t>(n);
    }
}

// A number's answer ends with one more character; usually the line end.
void skipOneCharacter(std::istream& in) { in.get(); }

}  // namespace

void writeLine(const std::string& text) { writeAll(text + '\n'); }

void writePrompt(const std::string& prompt) { writeAll(prompt); }

void writeNotice(const std::string& text) { writeAll(text + '\n', STDERR_FILENO); }

Answer readHost(std::istream& in, std::string& host) { return in >> host ? Answer::ok : Answer::endOfInput; }

Answer readPort(std::istream& in, int& port) {
    if (!(in >> port)) return in.eof() ? Answer::endOfInput : Answer::notANumber;
    skipOneCharacter(in);
    return Answer::ok;
}

void readCommand(std::istream& in, std::string& line) {
    // A stream that fails for another reason ends the session the same way
    // rather than resending the previous line for ever.
    if (!std::getline(in, line) || in.eof()) line = "exit";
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
