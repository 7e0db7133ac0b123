// SPDX-License-Identifier: MIT
// One TCP endpoint's descriptor, its address, and exact reads and writes
// with a read deadline: the only code of the library that makes system
// calls on a socket. It knows nothing of frames or keys; every failure is a
// Failure carrying the system's error number. Not part of the library's
// interface.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "SocketAddress.h"

namespace securesocket {

class Connection {
public:
    using Deadline = std::chrono::steady_clock::time_point;
    static constexpr Deadline kNoDeadline = Deadline::max();

    Connection() = default;
    // Does not close the descriptor: the descriptor rules leave that to close().
    ~Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // -1 while fresh, the descriptor while open, 0 once closed.
    int descriptor() const { return fd; }
    // The local address bind was given, or the peer's once accepted.
    const SocketAddress& address() const { return where; }
    // The address the system gave the open socket (a port bind let it choose).
    SocketAddress localAddress() const;
    // The peer's address as the system has it now: no address (AF_UNSPEC)
    // once the peer has gone. Static, for a descriptor a façade hands out.
    static SocketAddress peerAddressOf(int fd);

    // A stream socket of family (AF_INET or AF_INET6) with keep-alive and
    // without Nagle's delay.
    void open(int family);
    // The family it was opened with, or that of the peer it was accepted
    // from; AF_UNSPEC while fresh.
    int family() const { return openFamily; }
    // Makes the open descriptor a fresh socket of family under the same
    // number: for a socket made before the peer's family was known.
    void changeFamily(int family);
    // A listener's settings: its address may be bound again at once after a
    // restart, and its accepts never wait. Failures leave the socket as it was.
    void allowAddressReuse();
    void setNonBlocking();
    // Whether a read (or, on a listener, an accept) would find something now.
    bool readableNow() const;
    // failureMessage is what a failed call throws, with the system's reason.
    void bind(const SocketAddress& local, const std::string& failureMessage);
    void listen(int backlog);
    // Takes one connection off the queue into accepted, which must be fresh.
    void accept(Connection& accepted);
    // With a deadline, a peer that has not answered by then fails the connect
    // with ETIMEDOUT; without one the system's own bound holds.
    void connect(const SocketAddress& peer, const std::string& failureMessage,
                 Deadline deadline = kNoDeadline);
    void close();

    // The read deadline is the one way a read is bounded in time: it bounds
    // every later readExact together, each wait getting the time left. A
    // read that runs out fails with ETIMEDOUT, its reason kReadTimedOut.
    void setReadDeadline(Deadline deadline) { readDeadline = deadline; }
    Deadline getReadDeadline() const { return readDeadline; }

    // The bounds on a session's messages, beside the read deadline. Between
    // messages the next one's first byte must come within idleLimit, or the
    // read fails as at the read deadline. A message under way, read or
    // written, must move at least bytesPerWindow in each window, back to back
    // from its first byte (a write's from its start, which the peer may
    // already hold up); one that falls short fails with ETIMEDOUT, its reason
    // kTooSlow. Zero turns a bound off. Without either, reads and writes wait
    // as they always have.
    struct MessagePace {
        std::chrono::milliseconds idleLimit{0};
        std::uint64_t bytesPerWindow = 0;
        std::chrono::milliseconds window{0};
    };
    void setMessagePace(const MessagePace& pace);
    // From now the connection is between messages: after a whole message,
    // and after the caller held one up itself (the peer is not to blame for
    // that time). Not while a read or a write is under way.
    void restartPace();
    // True once the peer has closed its side or the connection has failed.
    // Never waits.
    bool peerHasGone() const;
    void readExact(void* buffer, std::size_t n);
    // A peer that has gone makes the write fail, never raise SIGPIPE.
    void writeExact(const void* data, std::size_t n);
    // One read or write that never waits: the bytes moved, 0 when none can
    // move now. The end of the stream and every failure throw.
    std::size_t readAvailable(void* buffer, std::size_t n);
    std::size_t writeAvailable(const void* data, std::size_t n);
    // Ends the reading side: a read waiting on another thread returns at
    // once, at the end of the stream. Writes still go out.
    void stopReading();

private:
    // One direction's message under way: the end of its window and what has
    // moved in it. Each direction is touched only by the thread moving it.
    struct Flow {
        bool moving = false;
        Deadline windowEnd{};
        std::uint64_t moved = 0;
    };

    bool awaitReadable();
    int connectBefore(const SocketAddress& peer, Deadline deadline);
    int awaitConnected(Deadline deadline) const;
    bool paced() const { return pace.bytesPerWindow > 0; }
    // Throws the failure of a window that ended short; one met is followed
    // by the next, back to back while the caller keeps up with it.
    void judgeWindow(Flow& flow, Deadline now, bool isRead) const;
    void noteMoved(Flow& flow, std::size_t n);
    void awaitWritable();

    int fd = -1;
    int openFamily = AF_UNSPEC;
    SocketAddress where;
    Deadline readDeadline = kNoDeadline;
    MessagePace pace;
    // The next message's first byte must come by then.
    Deadline idleDeadline = kNoDeadline;
    Flow reading;
    Flow writing;
};

}  // namespace securesocket
