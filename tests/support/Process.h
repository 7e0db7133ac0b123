// SPDX-License-Identifier: MIT
// Test helpers for driving the real binaries on loopback: a child process
// with piped standard input and output, read line by line with deadlines,
// and stopped by its own pid when the test is done.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

// A fresh directory under the system's temporary directory.
std::string makeTempDir(const std::string& prefix = "securesocket");
void removeTree(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);

// A TCP port on 127.0.0.1 that nothing listened on a moment ago and that no other
// running test process has been handed.
int freePort();

// The states of the kernel's TCP table that the tests look for.
inline const std::string kListenState = "0A";
inline const std::string kEstablishedState = "01";
// The inodes of the sockets in a TCP table (/proc/net/tcp, or a process's
// /proc/PID/net/tcp for its network namespace) whose local port is port and
// whose state is state.
std::vector<std::string> tcpSocketsOn(int port, const std::string& state,
                                      const std::string& tablePath = "/proc/net/tcp");
// Whether process pid holds a TCP socket in LISTEN on port (any address of
// either family), in its own network namespace: the socket's inode among its
// descriptors, so that another process on that port does not count.
bool listensOn(pid_t pid, int port);

// A scratch working directory with an empty bin/, removed on destruction.
class WorkDir {
public:
    WorkDir();
    ~WorkDir();
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    const std::string& path() const { return dir; }
    std::string file(const std::string& name) const { return dir + "/" + name; }
    // socket.conf for 127.0.0.1 and the given port, then the further
    // entries, if any were set.
    void writeConfig(int port) const;
    // Lines that every later writeConfig adds after the port.
    void setFurtherEntries(const std::string& entries) { furtherEntries = entries; }

private:
    std::string dir;
    std::string furtherEntries;
};

// Starts binary with the given arguments under actions, with default signal
// handling and an empty signal mask, in this process's environment (without
// NOTIFY_SOCKET) with the "NAME=value" entries of environment in place of
// those of the same name. The child's pid, or -1 with errno set.
pid_t spawnChild(const std::string& binary, const std::vector<std::string>& arguments,
                 const posix_spawn_file_actions_t& actions, const std::vector<std::string>& environment = {});

// Reaps a forked child within timeout, or kills it by its pid and reaps it
// when the time is up. Its exit status when it exited in time, else nothing.
std::optional<int> awaitChild(pid_t child, std::chrono::milliseconds timeout);

class Process {
public:
    // Starts binary with the given arguments (none by default) in workDir.
    // Standard error goes to workDir/<name>.stderr so that sanitizer reports
    // stay readable.
    Process(const std::string& binary, const std::string& workDir,
            const std::vector<std::string>& arguments = {}, const std::vector<std::string>& environment = {});
    ~Process();  // SIGKILL and reap, if still running
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return child; }
    void write(const std::string& text);
    void closeStdin();
    // Stops reading the output: the program's next write to it finds a pipe
    // whose reader has gone.
    void closeStdout();
    void signal(int signalNumber);
    // SIGSTOP, then a wait until every thread has stopped: the signal stops
    // the first thread that takes it, and that one the others, so a thread
    // may still run for a while after kill returns. False if one still runs
    // when the time is up.
    bool stop(std::chrono::milliseconds timeout = 15s);

    // The next whole line of output (without its line end), or nothing if
    // none arrives in time or the output ends first.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = 15s);
    // Reads whole lines into seen until one equals last; false if the output
    // ends or the time is up first.
    bool readLinesUntil(const std::string& last, std::vector<std::string>& seen,
                        std::chrono::milliseconds timeout = 15s);
    // Waits until text shows up in the unread output and consumes everything
    // up to and including it. Suits prompts, which have no line end.
    bool expect(const std::string& text, std::chrono::milliseconds timeout = 15s);
    // Reads until the output ends (the process closed it) or the time is up;
    // returns the unread output.
    std::string readToEnd(std::chrono::milliseconds timeout = 15s);
    // Output read so far that no readLine/expect has consumed yet.
    std::string unread() const { return output.substr(cursor); }

    // Waits for the process to end; its exit status, or -(signal) when it was
    // killed, or nothing if it is still running when the time is up.
    std::optional<int> wait(std::chrono::milliseconds timeout = 15s);
    bool running();
    std::string stderrText() const;
    const std::string& stderrFileName() const { return stderrPath; }

    // Resident memory in KiB (VmRSS), and its peak (VmHWM), from /proc.
    long residentKiB() const;
    long peakResidentKiB() const;
    int openDescriptors() const;
    int threadCount() const;

private:
    bool fill(std::chrono::steady_clock::time_point deadline);
    long statusField(const char* name) const;

    pid_t child = -1;
    int stdinFd = -1;
    int stdoutFd = -1;
    bool outputEnded = false;
    std::optional<int> exitStatus;
    std::string output;
    std::size_t cursor = 0;
    std::string stderrPath;
};

// The lines of text without their line ends; a last line may lack its end.
std::vector<std::string> linesOf(const std::string& text);

}  // namespace testsupport
