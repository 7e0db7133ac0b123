// SPDX-License-Identifier: MIT
#include "Process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "WriteAll.h"

extern char** environ;

namespace testsupport {

namespace {

void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// A child gets this process's environment but for the entries given anew,
// and never the service manager's notification socket of whoever runs the
// tests: a server under test must not tell it that it is ready.
bool inherits(const std::string& entry, const std::vector<std::string>& environment) {
    const std::string name = nameOf(entry);
    if (name == "NOTIFY_SOCKET") return false;
    for (const std::string& given : environment)
        if (nameOf(given) == name) return false;
    return true;
}

}  // namespace

std::string makeTempDir(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) fail("mkdtemp");
    return buffer.data();
}

void removeTree(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

// The kernel draws the source ports of outgoing connections from this range, so a port
// taken from it can be gone again by the time a server binds it: another test's client
// may be using it as its own end.
std::pair<int, int> ephemeralPorts() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 32768, high = 60999;
    range >> low >> high;
    return {low, high};
}

bool bindsOnLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) fail("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return bound;
}

// Test processes running side by side each draw their ports on their own, and a port
// that one has drawn binds for another until the first one's server has bound it: two
// could start their servers on one port, and HAProxy, which binds with SO_REUSEPORT,
// would even share it with another HAProxy without a word. So a process reserves each
// port it hands out, for as long as it lives, with a lock on that port's byte of one
// file that every test process on the machine opens: the system drops the lock when
// the process ends, however it ends. Where the file cannot be opened the bind check
// alone is left, and the fixtures' retries on a lost port.
class PortReservations {
public:
    PortReservations() { open(); }
    ~PortReservations() { close(); }
    PortReservations(const PortReservations&) = delete;
    PortReservations& operator=(const PortReservations&) = delete;

    // False when another process holds port.
    bool reserve(int port) {
        // A forked child opens the file anew: the parent's open description,
        // which it shares, holds the parent's locks, and a lock taken through
        // it would not keep the child off the parent's ports.
        if (owner != ::getpid()) {
            close();
            open();
        }
        if (fd < 0) return true;
        struct flock range {};
        range.l_type = F_WRLCK;
        range.l_whence = SEEK_SET;
        range.l_start = port;
        range.l_len = 1;
        // An open file description's own lock, not the process's: closing some other
        // descriptor of the file drops none of these.
        return ::fcntl(fd, F_OFD_SETLK, &range) == 0;
    }

private:
    void open() {
        fd = ::open("/tmp/securesocket-test-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        owner = ::getpid();
    }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    int fd = -1;
    pid_t owner = 0;
};

}  // namespace

int freePort() {
    // Ports outside the ephemeral range, drawn at random so that test processes running
    // side by side rarely meet, never handed out twice by one process nor by two at once.
    static std::mutex guard;
    static std::set<int> handedOut;
    static PortReservations reservations;
    static std::mt19937 draw(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    const auto [low, high] = ephemeralPorts();
    const bool roomBelow = low - 10000 >= 2000;
    std::uniform_int_distribution<int> port(roomBelow ? 10000 : high + 1, roomBelow ? low - 1 : 65535);
    std::lock_guard<std::mutex> lock(guard);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int candidate = port(draw);
        if (handedOut.count(candidate) || !reservations.reserve(candidate) || !bindsOnLoopback(candidate))
            continue;
        handedOut.insert(candidate);
        return candidate;
    }
    errno = EADDRINUSE;
    fail("no free port");
    return 0;
}

std::vector<std::string> tcpSocketsOn(int port, const std::string& state, const std::string& tablePath) {
    // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode".
    std::ifstream table(tablePath);
    std::string line;
    std::getline(table, line);  // the heading
    std::vector<std::string> inodes;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, socketState, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> socketState >> queues >> timer >> retransmits >> uid >>
              timeout >> inode))
            continue;
        const std::string::size_type colon = local.find(':');
        if (colon == std::string::npos || socketState != state) continue;
        if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.push_back(inode);
    }
    return inodes;
}

bool listensOn(pid_t pid, int port) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::set<std::string> listening;
    for (const char* table : {"/net/tcp", "/net/tcp6"})
        for (const std::string& inode : tcpSocketsOn(port, kListenState, proc + table))
            listening.insert("socket:[" + inode + "]");
    if (listening.empty()) return false;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(proc + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::error_code unread;
        const std::filesystem::path target = std::filesystem::read_symlink(it->path(), unread);
        if (!unread && listening.count(target.string()) != 0) return true;
    }
    return false;
}

WorkDir::WorkDir() : dir(makeTempDir()) {
    if (::mkdir((dir + "/bin").c_str(), 0755) != 0) fail("mkdir bin");
}

WorkDir::~WorkDir() { removeTree(dir); }

void WorkDir::writeConfig(int port) const {
    writeFile(file("socket.conf"),
              "bind-ip = 127.0.0.1\nport = " + std::to_string(port) + "\n" + furtherEntries);
}

pid_t spawnChild(const std::string& binary, const std::vector<std::string>& arguments,
                 const posix_spawn_file_actions_t& actions, const std::vector<std::string>& environment) {
    // The child starts with default signal handling and an empty mask, whatever
    // the test runner has blocked or ignored.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    std::vector<char*> envp;
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (inherits(*entry, environment)) envp.push_back(*entry);
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid, binary.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    if (rc == 0) return pid;
    errno = rc;
    return -1;
}

Process::Process(const std::string& binary, const std::string& workDir,
                 const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) fail("pipe");
    stderrPath = workDir + "/" + std::filesystem::path(binary).filename().string() + ".stderr";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Nothing else of whoever runs the tests: a descriptor it left open would
    // stand among the server's own, which some tests count and number.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    child = spawnChild(std::filesystem::absolute(binary).string(), arguments, actions, environment);
    const int rc = child > 0 ? 0 : errno;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        errno = rc;
        fail("posix_spawn " + binary);
    }
    stdinFd = in[1];
    stdoutFd = out[0];
    // A test must never die of SIGPIPE because the child went away first: a
    // write to its standard input then fails instead.
    ::signal(SIGPIPE, SIG_IGN);
}

Process::~Process() {
    if (child > 0 && !exitStatus) {
        ::kill(child, SIGKILL);
        wait(10s);
    }
    if (stdinFd >= 0) ::close(stdinFd);
    if (stdoutFd >= 0) ::close(stdoutFd);
}

void Process::write(const std::string& text) {
    if (!writeAll(stdinFd, text)) fail("write to child");
}

void Process::closeStdin() {
    if (stdinFd >= 0) ::close(stdinFd);
    stdinFd = -1;
}

void Process::closeStdout() {
    if (stdoutFd >= 0) ::close(stdoutFd);
    stdoutFd = -1;
    outputEnded = true;
}

void Process::signal(int signalNumber) {
    if (child > 0 && !exitStatus) ::kill(child, signalNumber);
}

namespace {

// Whether every thread of pid is in the stopped state ("T" in its stat).
bool allThreadsStopped(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    bool any = false;
    for (auto it = std::filesystem::directory_iterator(tasks, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::string stat = readFile(it->path().string() + "/stat");
        const std::size_t nameEnd = stat.rfind(')');
        if (nameEnd == std::string::npos || nameEnd + 2 >= stat.size() || stat[nameEnd + 2] != 'T')
            return false;
        any = true;
    }
    return !error && any;
}

}  // namespace

bool Process::stop(std::chrono::milliseconds timeout) {
    signal(SIGSTOP);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!allThreadsStopped(child)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

bool Process::fill(std::chrono::steady_clock::time_point deadline) {
    if (outputEnded) return false;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{stdoutFd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready <= 0) return false;
    char buffer[65536];
    ssize_t n = ::read(stdoutFd, buffer, sizeof buffer);
    if (n <= 0) {
        outputEnded = true;
        return false;
    }
    output.append(buffer, static_cast<std::size_t>(n));
    return true;
}

std::optional<std::string> Process::readLine(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::size_t end = output.find('\n', cursor);
        if (end != std::string::npos) {
            std::string line = output.substr(cursor, end - cursor);
            cursor = end + 1;
            return line;
        }
        if (!fill(deadline)) {
            if (outputEnded || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        }
    }
}

bool Process::readLinesUntil(const std::string& last, std::vector<std::string>& seen,
                             std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        auto line = readLine(left);
        if (!line) return false;
        seen.push_back(*line);
        if (*line == last) return true;
    }
}

bool Process::expect(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::size_t at = output.find(text, cursor);
        if (at != std::string::npos) {
            cursor = at + text.size();
            return true;
        }
        if (!fill(deadline)) {
            if (outputEnded || std::chrono::steady_clock::now() >= deadline) return false;
        }
    }
}

std::string Process::readToEnd(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!outputEnded && std::chrono::steady_clock::now() < deadline) fill(deadline);
    std::string rest = output.substr(cursor);
    cursor = output.size();
    return rest;
}

std::optional<int> awaitChild(pid_t child, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(5ms);
    }
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    if (exitStatus) return exitStatus;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) {
            exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            return exitStatus;
        }
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

bool Process::running() { return !wait(0ms).has_value(); }

std::string Process::stderrText() const { return readFile(stderrPath); }

long Process::statusField(const char* name) const {
    std::ifstream status("/proc/" + std::to_string(child) + "/status");
    std::string line;
    std::size_t length = std::strlen(name);
    while (std::getline(status, line)) {
        if (line.compare(0, length, name) == 0 && line.size() > length && line[length] == ':')
            return std::strtol(line.c_str() + length + 1, nullptr, 10);
    }
    return -1;
}

long Process::residentKiB() const { return statusField("VmRSS"); }
long Process::peakResidentKiB() const { return statusField("VmHWM"); }
int Process::threadCount() const { return static_cast<int>(statusField("Threads")); }

int Process::openDescriptors() const {
    int count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(child) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++count;
    return error ? -1 : count;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace testsupport
