// SPDX-License-Identifier: MIT
// The byte stream: descriptor state, addresses and exact reads and writes.
// This is the only layer that makes system calls on the socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "TCPSocket.h"

namespace {

constexpr socklen_t kAddressLength = 16;  // sizeof(sockaddr_in)

// With standard input closed, socket() and accept() can hand out descriptor 0,
// which the descriptor rules reserve for "closed"; 1 and 2 would alias the
// console streams. Such a descriptor is moved above them.
int moveAboveStandardStreams(int fd) {
    if (fd < 0 || fd > 2) return fd;
    int moved = ::fcntl(fd, F_DUPFD, 3);
    ::close(fd);
    return moved;
}

void setFlag(int fd, int level, int name) {
    int one = 1;
    ::setsockopt(fd, level, name, &one, sizeof one);
}

thread_local int acceptError = 0;
thread_local int readError = 0;

// Why a read failed, both as the error number of lastReadError and in words.
SocketException readFailure(ssize_t received) {
    readError = received == 0 ? 0 : errno;
    return failureBecause("TCP: Could not read from socket.",
                          received == 0 ? "the peer closed the connection" : systemErrorText(readError));
}

// Without an error number (a port that is no port) it carries no reason.
SocketException connectFailure(const std::string& hostText, int port, int error = 0) {
    return systemFailure("Could not connect to " + hostText + " on port " + std::to_string(port), error);
}

SocketException bindFailure(const std::string& addressText, int port) {
    return SocketException("TCP: Could not bind to address " + addressText + " on port " +
                           std::to_string(port));
}

SocketException readTimedOut() {
    readError = ETIMEDOUT;
    return failureBecause("TCP: Could not read from socket.", kReadTimedOut);
}

SocketException bindFailure(const std::string& addressText, int port, const std::string& reason) {
    return failureBecause(
        "TCP: Could not bind to address " + addressText + " on port " + std::to_string(port), reason);
}

// What the programs say about a text that is no dotted quad.
const char* const kNotADottedQuad = "not an IPv4 address in dotted-quad form";

// Whole milliseconds, rounded up: a wait rounded down would wake just before
// the deadline and spin until it has passed.
int millisecondsUntil(TCPSocket::Deadline deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
}

}  // namespace

void reserveStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lower ones are open by now, so open takes this very number.
        int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

TCPSocket::TCPSocket() : rng(false, 32), readDeadline(kNoDeadline) {
    sock = -1;
    std::memset(&address, 0, sizeof address);
    std::memset(sendKey, 0, sizeof sendKey);
    std::memset(sendIV, 0, sizeof sendIV);
    std::memset(receiveKey, 0, sizeof receiveKey);
    std::memset(receiveIV, 0, sizeof receiveIV);
}

TCPSocket::~TCPSocket() = default;

int TCPSocket::getSocket() const { return sock; }

void TCPSocket::create() {
    sock = moveAboveStandardStreams(::socket(AF_INET, SOCK_STREAM, 0));
    if (sock <= 0) throw systemFailure("TCP: Could not create socket", errno);
    setFlag(sock, SOL_SOCKET, SO_KEEPALIVE);
    setFlag(sock, IPPROTO_TCP, TCP_NODELAY);
}

void TCPSocket::bind(std::string addressText, int port) {
    // 0 asks the system for any free port; a number beyond 16 bits is no
    // port at all, and must not be taken modulo 65536.
    if (port < 0 || port > kMaxPort) throw bindFailure(addressText, port);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // Dotted quads only: inet_addr would take "127.1" or hexadecimal parts,
    // and turn text it cannot read into 255.255.255.255 without a word.
    if (::inet_pton(AF_INET, addressText.c_str(), &address.sin_addr) != 1)
        throw bindFailure(addressText, port, kNotADottedQuad);
    if (::bind(sock, reinterpret_cast<sockaddr*>(&address), kAddressLength) != 0) {
        const int error = errno;
        throw bindFailure(addressText, port, systemErrorText(error));
    }
}

void TCPSocket::listen(int backlog) {
    if (::listen(sock, backlog) != 0) throw systemFailure("TCP: Could not listen to socket", errno);
}

void TCPSocket::accept(TCPSocket* connection) {
    socklen_t length = kAddressLength;
    int fd = ::accept(sock, reinterpret_cast<sockaddr*>(&connection->address), &length);
    connection->sock = moveAboveStandardStreams(fd);
    if (connection->sock == -1) {
        acceptError = errno;
        throw SocketException("TCP: Could not accept incoming connection");
    }
}

int TCPSocket::lastAcceptError() { return acceptError; }

int TCPSocket::lastReadError() { return readError; }

std::size_t TCPSocket::readAvailable(void* buffer, std::size_t n) {
    for (;;) {
        const ssize_t received = ::recv(sock, buffer, n, MSG_DONTWAIT);
        if (received > 0) return static_cast<std::size_t>(received);
        if (received < 0 && errno == EINTR) continue;
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        throw readFailure(received);
    }
}

std::size_t TCPSocket::writeAvailable(const void* data, std::size_t n) {
    for (;;) {
        const ssize_t sent = ::send(sock, data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<std::size_t>(sent);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        throw SocketException("TCP: Could not write to socket.");
    }
}

void TCPSocket::connect(std::string hostText, int port) {
    if (port < 1 || port > kMaxPort) throw connectFailure(hostText, port);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int resolved = ::getaddrinfo(hostText.c_str(), nullptr, &hints, &found);
    if (resolved != 0 || found == nullptr) {
        const std::string reason = resolved == EAI_SYSTEM ? systemErrorText(errno) : ::gai_strerror(resolved);
        throw failureBecause("Could not resolve hostname " + hostText, reason);
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    peer.sin_port = htons(static_cast<uint16_t>(port));
    ::freeaddrinfo(found);
    if (::connect(sock, reinterpret_cast<sockaddr*>(&peer), kAddressLength) != 0) {
        const int error = errno;
        throw connectFailure(hostText, port, error);
    }
}

void TCPSocket::setReadDeadline(Deadline deadline) { readDeadline = deadline; }

TCPSocket::Deadline TCPSocket::getReadDeadline() const { return readDeadline; }

// False once the deadline has passed. A wait that a signal cut short (a stop
// and continue of the process, say) goes on for the time left.
bool TCPSocket::awaitReadable() {
    if (readDeadline == kNoDeadline) return true;
    for (;;) {
        const int left = millisecondsUntil(readDeadline);
        if (left == 0) return false;
        pollfd waiting{sock, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, left);
        // Readable, ended or failed: recv tells which.
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

int TCPSocket::readExact(void* buffer, int n) {
    auto* bytes = static_cast<char*>(buffer);
    int count = 0;
    while (count < n) {
        if (!awaitReadable()) throw readTimedOut();
        ssize_t received = ::recv(sock, bytes + count, static_cast<size_t>(n - count), 0);
        if (received < 0 && errno == EINTR) continue;
        if (received <= 0) throw readFailure(received);
        count += static_cast<int>(received);
    }
    return count;
}

int TCPSocket::writeExact(const void* data, int n) {
    const auto* bytes = static_cast<const char*>(data);
    int count = 0;
    while (count < n) {
        ssize_t sent = ::send(sock, bytes + count, static_cast<size_t>(n - count), 0);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) throw systemFailure("TCP: Could not write to socket.", sent < 0 ? errno : 0);
        count += static_cast<int>(sent);
    }
    return count;
}

void TCPSocket::close() {
    if (sock <= 0) throw SocketException("TCP: Could not close socket.");
    ::close(sock);
    sock = 0;
}

ReadDeadline::ReadDeadline(TCPSocket& socket, std::chrono::steady_clock::duration limit)
    : socket(socket), previous(socket.getReadDeadline()) {
    socket.setReadDeadline(std::min(previous, std::chrono::steady_clock::now() + limit));
}

ReadDeadline::~ReadDeadline() { socket.setReadDeadline(previous); }
