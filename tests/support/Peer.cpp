// SPDX-License-Identifier: MIT
#include "Peer.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include "KeyExchangeRoles.h"
#include "Keys.h"
#include "Loopback.h"
#include "Wire.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// What one non-blocking look at the connection found.
enum class Peek { nothing, data, closed };

// Takes the bytes out of the socket rather than leaving them there, and adds their number to seen.
// An error other than "nothing there yet" or an interruption, such as a reset, counts as closed.
Peek peekAt(int fd, std::size_t& seen) {
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
        seen += static_cast<std::size_t>(n);
        return Peek::data;
    }
    if (n == 0) return Peek::closed;
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? Peek::nothing : Peek::closed;
}

}  // namespace

// The length is given explicitly because key bytes may be zero, which would cut a C string short.
std::string sessionKeyOf(TCPSocket& socket) {
    return std::string(reinterpret_cast<const char*>(socket.getSessionKey()), 16);
}

std::string sessionIVOf(TCPSocket& socket) {
    return std::string(reinterpret_cast<const char*>(socket.getSessionIV()), 16);
}

// For cleaning up: an exception from close is swallowed, so it cannot hide the result of the test.
void closeIfOpen(TCPSocket& socket) {
    if (socket.getSocket() > 0) {
        try {
            socket.close();
        } catch (...) {
        }
    }
}

// SO_REUSEADDR has to be set between create and bind to have an effect on the bind. The port is
// read back from the socket, so port 0 returns the one the system picked.
int listenOnLoopback(TCPSocket& listener, int backlog, int port) {
    listener.create();
    int one = 1;
    ::setsockopt(listener.getSocket(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    listener.bind("127.0.0.1", port);
    listener.listen(backlog);
    return localPort(listener.getSocket());
}

// Calls none of the key exchange steps: the caller goes on with exchangeKeys or with the single
// steps. A source address must be bound before connect, which would otherwise choose one.
Peer::Peer(int port, Millis waitLimit, const std::string& source) : waitLimit(waitLimit) {
    adoptListenerKeys(connection, cachedKeys(KeyRole::peer));
    connection.generateSessionKey();
    connection.create();
    if (source != kLoopbackSource) bindSource(connection.getSocket(), source);
    limitWaits(connection.getSocket(), waitLimit);  // bounds connect as well
    countConnectionOpened();
    connection.connect("127.0.0.1", port);
}

Peer::~Peer() {
    if (isOpen()) close();
}

// Puts back the limit given at construction after a library step that changed it. The step may
// have left the connection closed, hence the check.
void Peer::restoreWaitLimit() {
    if (isOpen()) limitWaits(connection.getSocket(), waitLimit);
}

bool Peer::receiveServerKey() {
    // The library bounds this step by itself and clears every bound after it.
    bool ok = connection.receivePublicKey();
    restoreWaitLimit();
    return ok;
}

bool Peer::sendOwnKey() { return connection.sendPublicKey(); }

// The library reports failure here by throwing; catching it turns it into false and lets the wait
// limit be restored on both paths.
bool Peer::receiveServerBlock() {
    bool ok = true;
    try {
        connection.receiveSessionKey();
    } catch (...) {
        ok = false;
    }
    restoreWaitLimit();
    return ok;
}

void Peer::sendOwnBlock() { connection.sendSessionKey(); }

// Stops at the first step that fails, so a later step never runs on a broken exchange. The peer's
// own block is left to the caller, who can send it with sendOwnBlock or put other bytes in its
// place with sendRaw.
bool Peer::exchangeKeysBeforeOwnBlock() { return receiveServerKey() && sendOwnKey() && receiveServerBlock(); }

bool Peer::exchangeKeys() { return exchangeKeysAsClient(connection); }

std::string Peer::lengthBlock(const std::string& text) { return cbcEncrypt(ownKey(), ownIV(), text); }

// Nothing pads the block, so its length must already be a whole number of cipher blocks.
std::string Peer::rawBlock(const std::string& block) { return cbcEncryptUnpadded(ownKey(), ownIV(), block); }

std::string Peer::frame(const std::string& message) { return encryptedFrame(ownKey(), ownIV(), message); }

bool Peer::sendRaw(const std::string& bytes) { return sendAll(connection.getSocket(), bytes); }

void Peer::send(const std::string& message) { connection.send(message); }

std::string Peer::receive() {
    std::string reply;
    connection.receive(reply);
    return reply;
}

std::string Peer::request(const std::string& message) {
    send(message);
    return receive();
}

bool Peer::closedByServer(Millis limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        Peek state = peekAt(connection.getSocket(), seen);
        if (state == Peek::closed) return true;
        // Unread bytes come before the end of the stream, so they are drained until the close
        // shows or nothing is left.
        if (state == Peek::data) continue;
        auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        // The result of the poll is not needed: the next look at the connection decides, and the
        // deadline is checked again after it.
        pollfd p{connection.getSocket(), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
}

bool Peer::seesOrderlyEnd() {
    char byte;
    // Waits at most the socket's receive limit. Only an orderly end gives 0; a reset or a timeout
    // gives -1, and a byte of data, which is consumed, gives 1.
    return ::recv(connection.getSocket(), &byte, 1, 0) == 0;
}

bool Peer::droppedWhileFed(char filler, int count, Millis interval) {
    for (int i = 0; i < count; ++i) {
        Peek state;
        // Replies are drained before each filler byte, so that a close behind them is noticed.
        while ((state = peekAt(connection.getSocket(), seen)) == Peek::data) {
        }
        if (state == Peek::closed) return true;
        if (::send(connection.getSocket(), &filler, 1, MSG_NOSIGNAL) != 1) return true;
        std::this_thread::sleep_for(interval);
    }
    // The last byte was followed by a single pause, so the server gets one more interval to react
    // to it.
    return closedByServer(interval);
}

bool Peer::awaitServer(Millis limit) { return waitReadable(connection.getSocket(), limit); }

bool Peer::hasPendingBytes() {
    char byte;
    // MSG_PEEK leaves the byte for the next receive. A closed stream returns 0 and so counts as
    // nothing pending.
    return ::recv(connection.getSocket(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 1;
}

void Peer::endStream() { shutdownWrite(connection.getSocket()); }

void Peer::close() { connection.close(); }

void Peer::reset() {
    resetOnClose(connection.getSocket());
    connection.close();
}

}  // namespace testsupport
