// SPDX-License-Identifier: MIT
// Plain frames: the decimal length, one zero byte, then the payload.
// They carry only the public keys at the start of the key exchange.
#include "TCPSocket.h"
#include "WireFormat.h"

void TCPSocket::sendPlain(const std::string& message) {
    // One write for the whole frame, so the peer is woken once, not twice.
    const std::string frame = securesocket::wire::plainFrame(message);
    writeExact(frame.data(), static_cast<int>(frame.size()));
}

// One byte at a time: the header decides after each byte whether the next
// one may be read at all.
void TCPSocket::receivePlain(std::string& message, int maxLength) {
    message.clear();
    securesocket::wire::PlainFrameHeader header(maxLength);
    char c;
    do {
        readExact(&c, 1);
    } while (!header.take(c));
    const std::size_t length = header.payloadLength();
    if (length == 0) return;
    std::string payload(length, '\0');
    readExact(payload.data(), static_cast<int>(length));
    message = std::move(payload);
}
