// SPDX-License-Identifier: MIT
// The façade's encrypted channel: TCPSocket's messages through the stream
// its parts choose, once the key exchange or the TLS handshake has run.
#include "Failure.h"
#include "SocketParts.h"
#include "TCPSocket.h"

namespace {

// Throws unless the sending half is set, and with receiving also the
// receiving half: keys that are still zero are never used.
void requireKeyExchange(const securesocket::SocketParts& parts, bool receiving) {
    const bool exchanged = parts.sendingHalfSet && parts.receivingHalfSet;
    if (!exchanged && (receiving || !parts.sendKeysAdopted))
        throw securesocket::Failure("TCP: No key exchange on this connection");
}

}  // namespace

TCPSocket& TCPSocket::send(const std::string& message) {
    securesocket::atBoundary([&] {
        requireKeyExchange(*parts, false);
        parts->messages().send(message);
    });
    return *this;
}

TCPSocket& TCPSocket::receive(std::string& message) { return receive(message, BodyAdmission()); }

TCPSocket& TCPSocket::receive(std::string& message, const BodyAdmission& beforeBody) {
    securesocket::atBoundary([&] {
        requireKeyExchange(*parts, true);
        parts->messages().receive(message, beforeBody);
    });
    return *this;
}

std::size_t TCPSocket::receiveAndCount() {
    return securesocket::atBoundary([&] {
        requireKeyExchange(*parts, true);
        return parts->messages().receiveAndCount();
    });
}
