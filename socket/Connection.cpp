// SPDX-License-Identifier: MIT
#include "Connection.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "Failure.h"
#include "WaitTime.h"

namespace securesocket {

namespace {

const char* const kReadFailure = "TCP: Could not read from socket.";
const char* const kWriteFailure = "TCP: Could not write to socket.";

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

// A read that found the end of the stream (received 0) or failed, with errno.
Failure readFailure(ssize_t received) {
    if (received == 0) return Failure(kReadFailure, "the peer closed the connection", 0, Failure::Kind::read);
    return Failure::system(kReadFailure, errno, Failure::Kind::read);
}

}  // namespace

SocketAddress Connection::localAddress() const {
    SocketAddress local;
    socklen_t length = local.capacity();
    if (::getsockname(fd, local.room(), &length) == 0) local.setLength(length);
    return local;
}

SocketAddress Connection::peerAddressOf(int fd) {
    SocketAddress peer;
    socklen_t length = peer.capacity();
    if (::getpeername(fd, peer.room(), &length) != 0) return SocketAddress();
    peer.setLength(length);
    return peer;
}

void Connection::open(int family) {
    fd = moveAboveStandardStreams(::socket(family, SOCK_STREAM, 0));
    if (fd <= 0) throw Failure::system("TCP: Could not create socket", errno);
    setFlag(fd, SOL_SOCKET, SO_KEEPALIVE);
    setFlag(fd, IPPROTO_TCP, TCP_NODELAY);
}

void Connection::bind(const SocketAddress& local, const std::string& failureMessage) {
    where = local;
    if (::bind(fd, local.get(), local.length()) != 0) throw Failure::system(failureMessage, errno);
}

void Connection::listen(int backlog) {
    if (::listen(fd, backlog) != 0) throw Failure::system("TCP: Could not listen to socket", errno);
}

void Connection::accept(Connection& accepted) {
    socklen_t length = accepted.where.capacity();
    accepted.fd = moveAboveStandardStreams(::accept(fd, accepted.where.room(), &length));
    // The message carries no reason; the error number is there for a caller that asks.
    if (accepted.fd == -1)
        throw Failure("TCP: Could not accept incoming connection", "", errno, Failure::Kind::accept);
    accepted.where.setLength(length);
}

void Connection::connect(const SocketAddress& peer, const std::string& failureMessage) {
    if (::connect(fd, peer.get(), peer.length()) != 0) throw Failure::system(failureMessage, errno);
}

void Connection::close() {
    if (fd <= 0) throw Failure("TCP: Could not close socket.");
    ::close(fd);
    fd = 0;
}

// False once the deadline has passed. A wait that a signal cut short (a stop
// and continue of the process, say) goes on for the time left.
bool Connection::awaitReadable() const {
    if (readDeadline == kNoDeadline) return true;
    for (;;) {
        const int left = millisecondsUntil(readDeadline);
        if (left == 0) return false;
        pollfd waiting{fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, left);
        // Readable, ended or failed: recv tells which.
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

void Connection::readExact(void* buffer, std::size_t n) {
    auto* bytes = static_cast<char*>(buffer);
    std::size_t count = 0;
    while (count < n) {
        if (!awaitReadable()) throw Failure(kReadFailure, kReadTimedOut, ETIMEDOUT, Failure::Kind::read);
        const ssize_t received = ::recv(fd, bytes + count, n - count, 0);
        if (received < 0 && errno == EINTR) continue;
        if (received <= 0) throw readFailure(received);
        count += static_cast<std::size_t>(received);
    }
}

void Connection::writeExact(const void* data, std::size_t n) {
    const auto* bytes = static_cast<const char*>(data);
    std::size_t count = 0;
    while (count < n) {
        const ssize_t sent = ::send(fd, bytes + count, n - count, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) throw Failure::system(kWriteFailure, sent < 0 ? errno : 0);
        count += static_cast<std::size_t>(sent);
    }
}

std::size_t Connection::readAvailable(void* buffer, std::size_t n) {
    for (;;) {
        const ssize_t received = ::recv(fd, buffer, n, MSG_DONTWAIT);
        if (received > 0) return static_cast<std::size_t>(received);
        if (received < 0 && errno == EINTR) continue;
        if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        throw readFailure(received);
    }
}

void Connection::stopReading() {
    if (fd > 0) (void)::shutdown(fd, SHUT_RD);
}

std::size_t Connection::writeAvailable(const void* data, std::size_t n) {
    for (;;) {
        const ssize_t sent = ::send(fd, data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<std::size_t>(sent);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        // As the non-waiting writer has always said it: without a reason.
        throw Failure(kWriteFailure);
    }
}

}  // namespace securesocket
