// Loopback fixtures for the library tests: raw descriptors that play the
// peer byte for byte, library sockets already connected to such a peer or to
// each other, and a run of the key exchange with one thread per end.
// Every wait here is bounded; nothing talks to any address but 127.0.0.1.
#pragma once

#include "TCPSocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>

namespace sockettest {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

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

// Raw byte I/O on a descriptor, each call bounded by its timeout.
bool waitReadable(int fd, Millis timeout);
// Up to n bytes: fewer only when the peer closed or the time ran out.
std::string readBytes(int fd, std::size_t n, Millis timeout = 10s);
// Everything until the peer closes its side (or the time runs out).
std::string readToEnd(int fd, Millis timeout = 10s);
void writeBytes(int fd, const std::string& data);
// Writes data one byte per send, pausing between bytes so that the reader
// sees the pieces separately.
void writeByteByByte(int fd, const std::string& data,
                     std::chrono::microseconds pause = std::chrono::microseconds(1000));
void shutdownWrite(int fd);
// Closes with SO_LINGER 0, so that the other end sees a reset.
void resetConnection(Descriptor& fd);

// The local port of a bound descriptor.
int localPort(int fd);
// The receive time-out currently set on a descriptor.
Millis receiveTimeout(int fd);
// Polls until the receive time-out of fd equals expected (bounded); returns
// whether it got there.
bool waitForReceiveTimeout(int fd, Millis expected, Millis bound = 5s);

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

Descriptor rawConnect(int port);

// Closes a library socket if it is still open; library objects never close
// on destruction.
void closeIfOpen(TCPSocket& socket);

// A library socket that connected to a raw peer on 127.0.0.1.
struct RawLink {
    RawLink();
    ~RawLink();
    TCPSocket lib;
    Descriptor peer;
};

// A library listener with one accepted connection and the library client
// that connected to it: server and client are the two ends.
struct LibraryLink {
    LibraryLink();
    ~LibraryLink();
    TCPSocket listener;
    TCPSocket server;
    TCPSocket client;
};

// The message of the SocketException that action throws. Anything else
// (no exception, or an exception of another type) is a test failure, and
// the result then names what happened instead.
std::string socketErrorOf(const std::function<void()>& action);

// Peak resident memory of this process in KiB (VmHWM).
long peakResidentKiB();

// Runs the key exchange between two connected library objects in the order
// the server and the client use, the server side on a thread of its own.
// When one side fails, its connection is shut down so that the other side
// stops waiting.
struct ExchangeResult {
    bool serverOk = false;
    bool clientOk = false;
    std::string serverError;
    std::string clientError;
    bool ok() const { return serverOk && clientOk; }
};
ExchangeResult runExchange(TCPSocket& server, TCPSocket& client);

// Two library ends after a complete key exchange. The server end carries
// serverKeys' key pair and the given session key; the client end carries
// clientKeys' pair and its own session key.
struct SecureLink : LibraryLink {
    SecureLink(const std::string& serverKey, const std::string& serverIV,
               const std::string& clientKey, const std::string& clientIV);
};

// Key pairs generated once per test process; generation is the slow part of
// every exchange.
TCPSocket& serverKeys();
TCPSocket& clientKeys();
// Gives target source's key pair and the given 16-byte session key and IV.
void adoptPair(TCPSocket& target, TCPSocket& source, const std::string& key, const std::string& iv);

std::string sessionKeyOf(TCPSocket& socket);
std::string sessionIVOf(TCPSocket& socket);

}  // namespace sockettest
