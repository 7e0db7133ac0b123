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

#include "Endpoints.h"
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
    openFamily = family;
    setFlag(fd, SOL_SOCKET, SO_KEEPALIVE);
    setFlag(fd, IPPROTO_TCP, TCP_NODELAY);
}

void Connection::changeFamily(int family) {
    Connection fresh;
    fresh.open(family);
    const bool moved = ::dup2(fresh.fd, fd) == fd;
    const int error = errno;
    ::close(fresh.fd);
    if (!moved) throw Failure::system("TCP: Could not create socket", error);
    openFamily = family;
}

void Connection::allowAddressReuse() { setFlag(fd, SOL_SOCKET, SO_REUSEADDR); }

void Connection::setNonBlocking() {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags != -1) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool Connection::readableNow() const {
    pollfd waiting{fd, POLLIN, 0};
    return ::poll(&waiting, 1, 0) == 1;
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
    accepted.openFamily = accepted.where.family();
}

void Connection::connect(const SocketAddress& peer, const std::string& failureMessage, Deadline deadline) {
    if (deadline == kNoDeadline) {
        if (::connect(fd, peer.get(), peer.length()) != 0) throw Failure::system(failureMessage, errno);
        return;
    }
    const int error = connectBefore(peer, deadline);
    if (error != 0) throw Failure::system(failureMessage, error);
}

// 0 once connected, else the error number. The descriptor blocks again
// afterwards, as every other call on it expects.
int Connection::connectBefore(const SocketAddress& peer, Deadline deadline) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    int error = ::connect(fd, peer.get(), peer.length()) == 0 ? 0 : errno;
    if (error == EINPROGRESS) error = awaitConnected(deadline);
    ::fcntl(fd, F_SETFL, flags);
    return error;
}

// The outcome of a connect in progress, ETIMEDOUT once the deadline has
// passed without one. A signal does not cut the wait short.
int Connection::awaitConnected(Deadline deadline) const {
    for (;;) {
        const int left = millisecondsUntil(deadline);
        if (left == 0) return ETIMEDOUT;
        pollfd waiting{fd, POLLOUT, 0};
        const int ready = ::poll(&waiting, 1, left);
        if (ready < 0 && errno != EINTR) return errno;
        if (ready <= 0) continue;
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
        return error;
    }
}

void Connection::close() {
    if (fd <= 0) throw Failure("TCP: Could not close socket.");
    ::close(fd);
    fd = 0;
}

void Connection::setMessagePace(const MessagePace& chosen) {
    pace = chosen;
    restartPace();
}

void Connection::restartPace() {
    reading = Flow{};
    writing = Flow{};
    idleDeadline =
        pace.idleLimit.count() > 0 ? std::chrono::steady_clock::now() + pace.idleLimit : kNoDeadline;
}

bool Connection::peerHasGone() const {
    pollfd state{fd, POLLRDHUP, 0};
    return ::poll(&state, 1, 0) > 0 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void Connection::judgeWindow(Flow& flow, Deadline now, bool isRead) const {
    if (!flow.moving || !paced() || now < flow.windowEnd) return;
    if (flow.moved < pace.bytesPerWindow) {
        if (isRead) throw Failure(kReadFailure, kTooSlow, ETIMEDOUT, Failure::Kind::read);
        throw Failure(kWriteFailure, kTooSlow, ETIMEDOUT, Failure::Kind::write);
    }
    // A caller that came late (busy elsewhere, or descheduled) does not
    // charge the peer with the time it was away.
    flow.windowEnd = std::max(flow.windowEnd + pace.window, now);
    if (flow.windowEnd == now) flow.windowEnd += pace.window;
    flow.moved = 0;
}

void Connection::noteMoved(Flow& flow, std::size_t n) {
    if (!flow.moving) {
        flow.moving = true;
        flow.windowEnd = std::chrono::steady_clock::now() + pace.window;
    }
    flow.moved += n;
}

// False once the read deadline, or between messages the idle limit, has
// passed; the failure of a message that moved too slowly is thrown. A wait
// that a signal cut short (a stop and continue of the process, say) goes on
// for the time left.
bool Connection::awaitReadable() {
    for (;;) {
        const Deadline now = std::chrono::steady_clock::now();
        judgeWindow(reading, now, true);
        Deadline until = readDeadline;
        if (!reading.moving) until = std::min(until, idleDeadline);
        if (reading.moving && paced()) until = std::min(until, reading.windowEnd);
        if (until == kNoDeadline) return true;
        const int left = millisecondsUntil(until);
        if (left == 0 && until != reading.windowEnd) return false;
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
        noteMoved(reading, static_cast<std::size_t>(received));
    }
}

// Until the socket takes more, or the write's window ends.
void Connection::awaitWritable() {
    for (;;) {
        const Deadline now = std::chrono::steady_clock::now();
        judgeWindow(writing, now, false);
        pollfd waiting{fd, POLLOUT, 0};
        const int ready = ::poll(&waiting, 1, millisecondsUntil(writing.windowEnd));
        if (ready != 0 && !(ready < 0 && errno == EINTR)) return;
    }
}

void Connection::writeExact(const void* data, std::size_t n) {
    const auto* bytes = static_cast<const char*>(data);
    std::size_t count = 0;
    // A paced write never blocks in send: it waits in poll, up to the end
    // of its window. Its window opens with the write, not its first byte:
    // a peer that has stopped reading may let none through.
    const int flags = MSG_NOSIGNAL | (paced() ? MSG_DONTWAIT : 0);
    if (paced()) noteMoved(writing, 0);
    while (count < n) {
        const ssize_t sent = ::send(fd, bytes + count, n - count, flags);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && paced() && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            awaitWritable();
            continue;
        }
        if (sent <= 0) throw Failure::system(kWriteFailure, sent < 0 ? errno : 0, Failure::Kind::write);
        count += static_cast<std::size_t>(sent);
        if (paced()) {
            noteMoved(writing, static_cast<std::size_t>(sent));
            judgeWindow(writing, std::chrono::steady_clock::now(), false);
        }
    }
}

std::size_t Connection::readAvailable(void* buffer, std::size_t n) {
    for (;;) {
        const ssize_t received = ::recv(fd, buffer, n, MSG_DONTWAIT);
        if (received > 0) {
            noteMoved(reading, static_cast<std::size_t>(received));
            return static_cast<std::size_t>(received);
        }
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
        if (sent >= 0) {
            if (sent > 0) noteMoved(writing, static_cast<std::size_t>(sent));
            return static_cast<std::size_t>(sent);
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        // As the non-waiting writer has always said it: without a reason.
        throw Failure(kWriteFailure, "", 0, Failure::Kind::write);
    }
}

}  // namespace securesocket
