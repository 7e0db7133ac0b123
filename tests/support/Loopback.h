// SPDX-License-Identifier: MIT
// Raw TCP connections on 127.0.0.1 that play a peer byte for byte: owned
// descriptors, reads with deadlines, writes whole or one byte at a time,
// orderly ends and resets. Nothing here talks to any other address.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "Bounds.h"

namespace testsupport {

// Owns one descriptor and closes it on destruction.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd; }
    explicit operator bool() const { return fd >= 0; }
    void reset();

private:
    int fd = -1;
};

sockaddr_in loopbackAddress(int port);

// Bounds every later receive and send on fd (and a connect) by wait.
void limitWaits(int fd, Millis wait);
// Bounds only the receives (and an accept) on fd.
void limitReceiveWaits(int fd, Millis wait);

bool waitReadable(int fd, Millis timeout);
// Up to n bytes: fewer only when the peer closed or the time ran out.
std::string readBytes(int fd, std::size_t n, Millis timeout = 10s);
// Everything until the peer closes its side (or the time runs out).
std::string readToEnd(int fd, Millis timeout = 10s);
// Writes all of data; false when the connection refused some of it.
bool sendAll(int fd, const std::string& data);
// Writes all of data; throws when the connection refuses it.
void writeBytes(int fd, const std::string& data);
// Writes data one byte per send, pausing between bytes so that the reader
// sees the pieces separately.
void writeByteByByte(int fd, const std::string& data,
                     std::chrono::microseconds pause = std::chrono::microseconds(1000));
void shutdownWrite(int fd);
// SO_LINGER 0: the next close of fd sends a reset instead of an orderly end.
void resetOnClose(int fd);
// Closes with a reset.
void resetConnection(Descriptor& fd);

// The local port of a bound descriptor.
int localPort(int fd);

// A raw listening socket on 127.0.0.1, on a port of its own choosing unless
// one is given.
class RawListener {
public:
    explicit RawListener(int port = 0);
    int port() const { return boundPort; }
    Descriptor accept(Millis timeout = 10s);
    bool ok() const { return static_cast<bool>(fd); }
    void close() { fd.reset(); }

private:
    Descriptor fd;
    int boundPort = 0;
};

// A port on 127.0.0.1 that is bound but not listening for as long as the
// object lives, so a connection attempt to it is refused.
class RefusingPort {
public:
    RefusingPort();
    int port() const { return boundPort; }

private:
    Descriptor fd;
    int boundPort = 0;
};

// A listener on 127.0.0.1 whose accept queue is full and never taken from:
// the system drops the SYN of every further connect, so a connect to it
// waits for as long as its bound lets it, as one to a host that has gone
// from the network does. full() is false when the queue could not be seen
// to fill.
class FullListenQueue {
public:
    FullListenQueue();
    int port() const { return boundPort; }
    bool full() const { return filled; }

private:
    Descriptor fd;
    std::vector<Descriptor> queued;
    int boundPort = 0;
    bool filled = false;
};

// The address a connection to 127.0.0.1 comes from unless it is told
// otherwise; the tests' attackers come from another one, kAttackerSource.
inline const std::string kLoopbackSource = "127.0.0.1";
inline const std::string kAttackerSource = "127.0.0.2";

// A bare TCP connection to 127.0.0.1:port with nothing on top, every wait on
// it bounded by waitLimit. Empty when the connection could not be made.
Descriptor rawConnect(int port, Millis waitLimit);
// The same from source, an address of 127.0.0.0/8.
Descriptor rawConnectFrom(const std::string& source, int port, Millis waitLimit);
// One agent check, as a balancer at source makes it: connect to the server's
// agent port and read what comes until the server closes.
std::string agentAnswer(int agentPort, const std::string& source = kLoopbackSource);
// Binds fd to source, an address of 127.0.0.0/8, on a port the system picks.
void bindSource(int fd, const std::string& source);

// Connections opened by this process so far (raw ones and peers), for the
// figures of a run.
long connectionsOpened();
void countConnectionOpened();

}  // namespace testsupport
