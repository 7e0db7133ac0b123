// SPDX-License-Identifier: MIT
#include "SessionChannel.h"

#include <algorithm>
#include <array>

#include "Failure.h"
#include "ProducedMessage.h"
#include "SocketParts.h"
#include "TlsChannel.h"
#include "TlsHandshake.h"
#include "TlsMessageStream.h"

namespace {

using securesocket::TlsChannel;

// Carries a session's messages over one of two protocols behind the same interface: one channel
// passes each call straight to the socket, the other goes through a TLS stream on that socket's
// connection. Both keep only a reference to the TCPSocket, so it must outlive them. For TLS,
// runTlsHandshake comes first on the same socket, alternating between writing what the handshake
// holds and feeding it one record at a time.
class FixedWireChannel : public SessionChannel {
public:
    explicit FixedWireChannel(TCPSocket& connection) : socket(connection) {}

    void send(const std::string& message) override { socket.send(message); }
    void sendProduced(std::size_t n, const Producer& produce) override {
        // A producer may count on being asked for at most kLongestPiece bytes at once, so the
        // build stops if the library's pieces could be longer.
        static_assert(securesocket::kLongestProducedPiece <= kLongestPiece);
        securesocket::sendProduced(socket, n, produce);
    }
    void receive(std::string& message, const TCPSocket::BodyAdmission& beforeBody) override {
        // The one-argument receive passes an empty function, and calling one throws
        // std::bad_function_call, so that case takes the socket's plain overload.
        if (beforeBody)
            socket.receive(message, beforeBody);
        else
            socket.receive(message);
    }
    std::size_t receiveAndCount() override { return socket.receiveAndCount(); }
    TCPSocket& connection() override { return socket; }
    // The fixed wire has no close of its own: the end of the stream says it.
    void close() override {}

private:
    TCPSocket& socket;
};

// Whatever the handshake holds for the peer goes out now.
void writePending(TCPSocket& socket, securesocket::TlsHandshake& handshake) {
    // Failures leave here as SocketException, the type runTlsHandshake catches when an alert
    // cannot be sent.
    securesocket::atBoundary(
        [&] { securesocket::writePending(securesocket::partsOf(socket).connection, handshake); });
}

// One whole record, header included, into buffer; its size.
std::size_t readRecord(TCPSocket& socket, securesocket::TlsRecordBuffer& buffer) {
    std::size_t size = 0;
    const securesocket::TlsRecordRead read = securesocket::atBoundary(
        [&] { return securesocket::readTlsRecord(securesocket::partsOf(socket).connection, buffer, size); });
    // These two outcomes come back as values rather than exceptions, so they are turned into
    // SocketExceptions here, before size is used.
    if (read == securesocket::TlsRecordRead::notTls) throw SocketException(kPeerNotTls);
    if (read == securesocket::TlsRecordRead::tooLong)
        throw SocketException("TLS: A record longer than the protocol allows");
    return size;
}

// The library's TLS stream on the socket's connection, its failures made
// the SocketExceptions the socket's own calls throw.
class TlsSessionChannel : public SessionChannel {
public:
    TlsSessionChannel(TCPSocket& connection, TlsChannel channel)
        : socket(connection), stream(securesocket::partsOf(connection).connection, std::move(channel)) {}

    void send(const std::string& message) override {
        securesocket::atBoundary([&] { stream.send(message); });
    }
    void sendProduced(std::size_t n, const Producer& produce) override {
        static_assert(securesocket::kLongestProducedPiece <= kLongestPiece);
        securesocket::atBoundary([&] { stream.sendProduced(n, produce); });
    }
    void receive(std::string& message, const TCPSocket::BodyAdmission& beforeBody) override {
        securesocket::atBoundary([&] { stream.receive(message, beforeBody); });
    }
    std::size_t receiveAndCount() override {
        return securesocket::atBoundary([&] { return stream.receiveAndCount(); });
    }
    TCPSocket& connection() override { return socket; }
    // A session's end never waits on a peer that has stopped reading.
    void close() override { stream.closingWithoutWaiting(); }

private:
    TCPSocket& socket;
    securesocket::TlsMessageStream stream;
};

}  // namespace

std::unique_ptr<SessionChannel> fixedWireChannel(TCPSocket& connection) {
    return std::make_unique<FixedWireChannel>(connection);
}

std::unique_ptr<SessionChannel> tlsSessionChannel(TCPSocket& connection, TlsChannel channel) {
    return std::make_unique<TlsSessionChannel>(connection, std::move(channel));
}

bool runTlsHandshake(TCPSocket& connection, securesocket::TlsHandshake& handshake) {
    using Need = securesocket::TlsHandshake::Need;
    // One buffer serves the whole handshake: each record is fed before the next read overwrites
    // it.
    const auto record = std::make_unique<securesocket::TlsRecordBuffer>();
    for (;;) {
        if (handshake.need() == Need::refused) {
            try {
                writePending(connection, handshake);
            } catch (const SocketException&) {
                // The alert is a courtesy; the refusal stands without it.
            }
            return false;
        }
        if (handshake.need() == Need::done) return true;
        // Written before any read, because the peer may be waiting for these bytes, and on a
        // blocking socket both sides would then wait for each other.
        writePending(connection, handshake);
        // Reading without a need for bytes could block on a peer with nothing left to send; the
        // next turn looks at the need again and may end the loop.
        if (handshake.need() != Need::bytes) continue;
        const std::size_t size = readRecord(connection, *record);
        securesocket::atBoundary([&] { securesocket::feedTlsRecord(handshake, *record, size); });
    }
}
