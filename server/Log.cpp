#include "Log.h"

#include <unistd.h>

#include <cerrno>

void logLine(const std::string& text) {
    // Built whole first: a line that went out in two writes could be split by
    // another thread's line.
    const std::string line = text + '\n';
    std::size_t written = 0;
    while (written < line.size()) {
        ssize_t n = ::write(STDOUT_FILENO, line.data() + written, line.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report it
        }
        written += static_cast<std::size_t>(n);
    }
}
