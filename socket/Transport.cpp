// SPDX-License-Identifier: MIT
// The façade's transport: TCPSocket's IPv4 endpoint over its Connection,
// with the messages the library has always given.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "Endpoints.h"
#include "Failure.h"
#include "RandomSource.h"
#include "SocketParts.h"
#include "TCPSocket.h"

namespace {

using securesocket::atBoundary;
using securesocket::Failure;
using securesocket::SocketAddress;

std::string bindFailureMessage(const std::string& addressText, int port) {
    return "TCP: Could not bind to address " + addressText + " on port " + std::to_string(port);
}

std::string connectFailureMessage(const std::string& hostText, int port) {
    return "Could not connect to " + hostText + " on port " + std::to_string(port);
}

// What the programs say about a text that is no dotted quad.
const char* const kNotADottedQuad = "not an IPv4 address in dotted-quad form";

// 0 asks the system for any free port; a number beyond 16 bits is no port
// at all, and must not be taken modulo 65536.
void checkBindPort(const std::string& addressText, int port) {
    if (port < 0 || port > TCPSocket::kMaxPort) throw Failure(bindFailureMessage(addressText, port)).raised();
}

}  // namespace

// Programs built against the header hold TCPSocket objects of this size.
static_assert(sizeof(TCPSocket) == sizeof(void*),
              "TCPSocket holds its parts behind one pointer, nothing else");

namespace securesocket {

namespace {

// The library's own way to its parts from outside the class, with nothing
// in the installed header for it: an explicit instantiation may name a
// private member ([temp.explicit]), and this one is the only place that
// does. The friend it defines is the pointer's one accessor.
std::unique_ptr<SocketParts>& partsPointer(TCPSocket& socket);

template <std::unique_ptr<SocketParts> TCPSocket::*member>
struct PartsPointer {
    friend std::unique_ptr<SocketParts>& partsPointer(TCPSocket& socket) { return socket.*member; }
};

template struct PartsPointer<&TCPSocket::parts>;

}  // namespace

SocketParts& partsOf(TCPSocket& socket) { return *partsPointer(socket); }

}  // namespace securesocket

// The calling thread's random source is set up with its first object, so a
// system without one leaves the object unusable, as it always has.
TCPSocket::TCPSocket() : parts(std::make_unique<securesocket::SocketParts>()) {
    atBoundary([] { securesocket::threadRandom(); });
}

TCPSocket::~TCPSocket() = default;

int TCPSocket::getSocket() const { return parts->connection.descriptor(); }

void TCPSocket::create() {
    atBoundary([&] { parts->connection.open(AF_INET); });
}

void TCPSocket::bind(std::string addressText, int port) {
    checkBindPort(addressText, port);
    const std::optional<SocketAddress> local = SocketAddress::numeric(addressText, port, AF_INET);
    if (!local) throw Failure(bindFailureMessage(addressText, port), kNotADottedQuad).raised();
    atBoundary([&] { parts->connection.bind(*local, bindFailureMessage(addressText, port)); });
}

void TCPSocket::listen(int backlog) {
    atBoundary([&] { parts->connection.listen(backlog); });
}

void TCPSocket::accept(TCPSocket* connection) {
    atBoundary([&] { parts->connection.accept(connection->parts->connection); });
}

std::size_t TCPSocket::readAvailable(void* buffer, std::size_t n) {
    return atBoundary([&] { return parts->connection.readAvailable(buffer, n); });
}

std::size_t TCPSocket::writeAvailable(const void* data, std::size_t n) {
    return atBoundary([&] { return parts->connection.writeAvailable(data, n); });
}

void TCPSocket::connect(std::string hostText, int port) {
    securesocket::connectToHost(*this, hostText, port, AF_INET, kNoDeadline);
}

void securesocket::bindToAddress(TCPSocket& socket, const std::string& addressText, int port) {
    Connection& connection = partsOf(socket).connection;
    const std::optional<SocketAddress> ipv6 = SocketAddress::numeric(addressText, port, AF_INET6);
    if (ipv6) {
        checkBindPort(addressText, port);
        atBoundary([&] {
            connection.open(AF_INET6);
            connection.allowAddressReuse();
            connection.bind(*ipv6, bindFailureMessage(addressText, port));
        });
    } else {
        socket.create();
        connection.allowAddressReuse();
        socket.bind(addressText, port);
    }
}

void securesocket::listenWithoutWaiting(TCPSocket& socket, int backlog) {
    socket.listen(backlog);
    partsOf(socket).connection.setNonBlocking();
}

void securesocket::connectToHost(TCPSocket& socket, const std::string& hostText, int port, int family,
                                 TCPSocket::Deadline deadline) {
    // Without an error number (a port that is no port) it carries no reason.
    if (port < 1 || port > TCPSocket::kMaxPort) throw Failure(connectFailureMessage(hostText, port)).raised();
    atBoundary([&] {
        const SocketAddress peer = SocketAddress::resolve(hostText, port, family);
        Connection& connection = partsOf(socket).connection;
        if (connection.descriptor() > 0 && connection.family() != peer.family())
            connection.changeFamily(peer.family());
        connection.connect(peer, connectFailureMessage(hostText, port), deadline);
    });
}

bool securesocket::readableNow(TCPSocket& socket) { return partsOf(socket).connection.readableNow(); }

void TCPSocket::setReadDeadline(Deadline deadline) { parts->connection.setReadDeadline(deadline); }

TCPSocket::Deadline TCPSocket::getReadDeadline() const { return parts->connection.getReadDeadline(); }

void securesocket::setMessagePace(TCPSocket& socket, std::chrono::milliseconds idleLimit,
                                  std::uint64_t bytesPerWindow, std::chrono::milliseconds window) {
    partsOf(socket).connection.setMessagePace({idleLimit, bytesPerWindow, window});
}

void securesocket::restartPace(TCPSocket& socket) { partsOf(socket).connection.restartPace(); }

bool securesocket::peerHasGone(TCPSocket& socket) { return partsOf(socket).connection.peerHasGone(); }

int TCPSocket::readExact(void* buffer, int n) {
    if (n <= 0) return 0;
    atBoundary([&] { parts->connection.readExact(buffer, static_cast<std::size_t>(n)); });
    return n;
}

int TCPSocket::writeExact(const void* data, int n) {
    if (n <= 0) return 0;
    atBoundary([&] { parts->connection.writeExact(data, static_cast<std::size_t>(n)); });
    return n;
}

void TCPSocket::close() {
    atBoundary([&] {
        parts->messages().closing();
        parts->connection.close();
    });
}

ReadDeadline::ReadDeadline(TCPSocket& socket, std::chrono::steady_clock::duration limit)
    : socket(socket), previous(socket.getReadDeadline()) {
    socket.setReadDeadline(std::min(previous, std::chrono::steady_clock::now() + limit));
}

ReadDeadline::~ReadDeadline() { socket.setReadDeadline(previous); }
