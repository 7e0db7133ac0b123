// SPDX-License-Identifier: MIT
// A session's messages, whichever protocol carries them: the fixed wire's
// encrypted frames on a TCPSocket, or plain frames inside TLS on the same
// socket's descriptor. The worker and the client speak only to this, so
// neither can tell, nor needs to know, which protocol it has.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "TCPSocket.h"

namespace securesocket {
class TlsChannel;
class TlsHandshake;
}  // namespace securesocket

class SessionChannel {
public:
    // Asked for the bytes from offset on, n at most kLongestPiece of them.
    using Producer = std::function<const unsigned char*(std::size_t offset, std::size_t n)>;
    static constexpr std::size_t kLongestPiece = 64 * 1024;

    virtual ~SessionChannel() = default;

    virtual void send(const std::string& message) = 0;
    // One message of n bytes made piece by piece as it goes out.
    virtual void sendProduced(std::size_t n, const Producer& produce) = 0;
    // beforeBody is told the payload's length before the payload is read.
    virtual void receive(std::string& message, const TCPSocket::BodyAdmission& beforeBody) = 0;
    void receive(std::string& message) { receive(message, {}); }
    // One message counted as it arrives, never held.
    virtual std::size_t receiveAndCount() = 0;
    // The connection under the channel: its deadlines, its descriptor, its close.
    virtual TCPSocket& connection() = 0;
    // Tells the peer, where the protocol can, that nothing more comes.
    virtual void close() = 0;
};

// The fixed wire: the socket's own send and receive, after its key exchange.
std::unique_ptr<SessionChannel> fixedWireChannel(TCPSocket& connection);

// TLS over the socket's descriptor, blocking as the socket's own reads are
// (its read deadline and its message pace hold). Whatever has arrived is read at
// once, so the handshake before it may have stopped anywhere in a record.
std::unique_ptr<SessionChannel> tlsSessionChannel(TCPSocket& connection, securesocket::TlsChannel channel);

// The failure of a read whose bytes are no TLS record at all: the peer
// speaks another protocol (the fixed wire's first frame starts with digits).
inline constexpr const char* kPeerNotTls = "TLS: The peer does not speak TLS";

// Drives a handshake to its end on a blocking socket: true once done, false
// once refused (handshake.failure() says why), with any alert sent. The
// socket's own failures are thrown.
bool runTlsHandshake(TCPSocket& connection, securesocket::TlsHandshake& handshake);
