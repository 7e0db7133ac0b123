// SPDX-License-Identifier: MIT
#include "Loopback.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

// The reason is read from errno here, so a caller must make no other system call between the one
// that failed and this.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Returns -1 only when the bind fails, with errno telling why; a socket that cannot be created
// throws instead. Port 0 lets the system pick a port, which localPort reads back. The caller owns
// the descriptor returned.
int boundSocket(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = loopbackAddress(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // close may overwrite errno, and the constructors that pass a failed bind on to fail need
        // the bind's own reason.
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// Clamped at 0 because poll takes a negative timeout as waiting without limit.
int millisLeft(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// 1500 ms becomes 1 second and 500000 microseconds. A wait of 0 gives a zero timeval, which the
// socket timeout options take as no limit at all.
timeval asTimeval(Millis wait) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(wait.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
    return value;
}

// Reads until n bytes have come (or, with n = npos, until the peer closes),
// the peer closes, or the deadline passes.
std::string readUpTo(int fd, std::size_t n, Millis timeout) {
    // One deadline covers the whole read, so a peer that sends a byte now and then does not extend
    // it.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string data;
    char buffer[65536];
    while (data.size() < n) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, millisLeft(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        // Never asks for more than is still missing: with n = 10 and 4 bytes read it asks for 6,
        // and whatever follows stays in the socket for the next read. With npos the buffer size is
        // the smaller one.
        std::size_t want = std::min(sizeof buffer, n - data.size());
        ssize_t got = ::recv(fd, buffer, want, 0);
        if (got < 0 && errno == EINTR) continue;
        // An orderly end and an error such as a reset both stop the read, and what came before is
        // still returned.
        if (got <= 0) break;
        data.append(buffer, static_cast<std::size_t>(got));
    }
    return data;
}

std::atomic<long> opened{0};

}  // namespace

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    // Without this check a self-move would close the descriptor and be left holding -1.
    if (this != &other) {
        reset();
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

// Setting -1 makes a second call do nothing, so the destructor can follow an explicit reset
// without closing a number that the system may have given out again.
void Descriptor::reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

sockaddr_in loopbackAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

// The limit holds for each call by itself, not for a series of them. The send timeout is also what
// bounds connect on Linux, so this has to come before the connect.
void limitWaits(int fd, Millis wait) {
    timeval value = asTimeval(wait);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

void limitReceiveWaits(int fd, Millis wait) {
    timeval value = asTimeval(wait);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

// True also when the peer has closed or the connection has failed, since poll reports those too;
// only the following receive tells which it was.
bool waitReadable(int fd, Millis timeout) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

std::string readBytes(int fd, std::size_t n, Millis timeout) { return readUpTo(fd, n, timeout); }

std::string readToEnd(int fd, Millis timeout) { return readUpTo(fd, std::string::npos, timeout); }

bool sendAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // send may take only part of the data, so done marks where the next call goes on.
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the test process.
        ssize_t sent = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

void writeBytes(int fd, const std::string& data) {
    if (!sendAll(fd, data)) fail("send");
}

void writeByteByByte(int fd, const std::string& data, std::chrono::microseconds pause) {
    // With Nagle's algorithm left on, the system could hold back small writes while earlier ones
    // are unacknowledged and join them into one segment.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (char byte : data) {
        writeBytes(fd, std::string(1, byte));
        std::this_thread::sleep_for(pause);
    }
}

void shutdownWrite(int fd) { ::shutdown(fd, SHUT_WR); }

void resetOnClose(int fd) {
    linger abortive{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

void resetConnection(Descriptor& fd) {
    // The option acts at the close, so it has to be set first.
    resetOnClose(fd.get());
    fd.reset();
}

int localPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getsockname");
    return ntohs(address.sin_port);
}

RawListener::RawListener(int port) {
    int raw = boundSocket(port);
    if (raw < 0) return;  // ok() tells; only a fixed port can be taken
    // Owned before listen is tried, so that a throw from here on still closes it.
    fd = Descriptor(raw);
    if (::listen(fd.get(), 16) != 0) fail("listen");
    boundPort = localPort(fd.get());
}

Descriptor RawListener::accept(Millis timeout) {
    // The wait comes first because accept4 on this blocking socket has no time limit of its own.
    if (!waitReadable(fd.get(), timeout)) throw std::runtime_error("no connection arrived in time");
    int connection = ::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) fail("accept");
    return Descriptor(connection);
}

// listen is never called, so the system refuses connects to the port, while the bind keeps it from
// being handed to another socket.
RefusingPort::RefusingPort() {
    int raw = boundSocket(0);
    if (raw < 0) fail("bind");
    fd = Descriptor(raw);
    boundPort = localPort(raw);
}

// Connects until one connect is left unanswered: with a backlog of 0 the
// queue holds one connection, and the system drops every SYN beyond it
// (the listener's own retries, too) until it is taken.
FullListenQueue::FullListenQueue() {
    int raw = boundSocket(0);
    if (raw < 0) fail("bind");
    fd = Descriptor(raw);
    if (::listen(fd.get(), 0) != 0) fail("listen");
    boundPort = localPort(raw);
    constexpr int kMostConnects = 8;
    bool oneAnswered = false;
    for (int i = 0; i < kMostConnects && !filled; ++i) {
        // Non-blocking, so that connect returns at once with EINPROGRESS and the poll below sets
        // how long an answer is awaited.
        Descriptor connecting(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!connecting) fail("socket");
        const sockaddr_in address = loopbackAddress(boundPort);
        if (::connect(connecting.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
            errno != EINPROGRESS)
            fail("connect");
        pollfd answered{connecting.get(), POLLOUT, 0};
        const bool unanswered = ::poll(&answered, 1, static_cast<int>(bounded(500ms).count())) == 0;
        // Only a queue seen to take a connection is known to be full.
        filled = unanswered && oneAnswered;
        // If the first connect is answered, filled stays false and this becomes true; a second one
        // left unanswered then sets filled and ends the loop. A first connect without an answer
        // proves nothing, so the loop goes on.
        oneAnswered = oneAnswered || !unanswered;
        queued.push_back(std::move(connecting));
    }
}

Descriptor rawConnect(int port, Millis waitLimit) { return rawConnectFrom(kLoopbackSource, port, waitLimit); }

void bindSource(int fd, const std::string& source) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Traffic of the tests stays on loopback.
    if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
        (ntohl(local.sin_addr.s_addr) >> 24) != 127)
        throw std::invalid_argument("not a loopback address: " + source);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) fail("bind to " + source);
}

std::string agentAnswer(int agentPort, const std::string& source) {
    Descriptor check = rawConnectFrom(source, agentPort, bounded(10s));
    // Kept apart from an empty string, which means that the connection was made but nothing was
    // read.
    if (!check) return "<no connection>";
    return readToEnd(check.get(), bounded(10s));
}

Descriptor rawConnectFrom(const std::string& source, int port, Millis waitLimit) {
    Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    if (source != kLoopbackSource) bindSource(fd.get(), source);
    limitWaits(fd.get(), waitLimit);
    sockaddr_in address = loopbackAddress(port);
    // Counted before the attempt, so a refused or timed-out connect is in the figure too.
    countConnectionOpened();
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fd.reset();
    return fd;
}

long connectionsOpened() { return opened.load(); }
void countConnectionOpened() { ++opened; }

}  // namespace testsupport
