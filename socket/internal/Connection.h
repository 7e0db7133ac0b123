// SPDX-License-Identifier: MIT
// One TCP endpoint's descriptor, its address, and exact reads and writes
// with a read deadline: the only code of the library that makes system
// calls on a socket. It knows nothing of frames or keys; every failure is a
// Failure carrying the system's error number. Not part of the library's
// interface.
#pragma once

#include <chrono>
#include <cstddef>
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
    // failureMessage is what a failed call throws, with the system's reason.
    void bind(const SocketAddress& local, const std::string& failureMessage);
    void listen(int backlog);
    // Takes one connection off the queue into accepted, which must be fresh.
    void accept(Connection& accepted);
    void connect(const SocketAddress& peer, const std::string& failureMessage);
    void close();

    // The read deadline is the one way a read is bounded in time: it bounds
    // every later readExact together, each wait getting the time left. A
    // read that runs out fails with ETIMEDOUT, its reason kReadTimedOut.
    void setReadDeadline(Deadline deadline) { readDeadline = deadline; }
    Deadline getReadDeadline() const { return readDeadline; }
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
    bool awaitReadable() const;

    int fd = -1;
    SocketAddress where;
    Deadline readDeadline = kNoDeadline;
};

}  // namespace securesocket
