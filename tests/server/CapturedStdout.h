// SPDX-License-Identifier: MIT
// What the server's log writes to standard output while a test body runs.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "Log.h"
#include "Process.h"

class CapturedStdout {
public:
    CapturedStdout() : path(testsupport::makeTempDir("stdout") + "/out") {
        saved = ::dup(STDOUT_FILENO);
        int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(file, STDOUT_FILENO);
        ::close(file);
    }
    ~CapturedStdout() { restore(); }
    // What has been written so far; the capture goes on.
    std::string sofar() {
        flushLog();
        return testsupport::readFile(path);
    }
    std::string finish() {
        restore();
        return testsupport::readFile(path);
    }

private:
    void restore() {
        if (saved < 0) return;
        flushLog();  // lines are written by a thread of their own
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        saved = -1;
    }
    std::string path;
    int saved = -1;
};
