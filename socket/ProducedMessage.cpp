// SPDX-License-Identifier: MIT
#include "ProducedMessage.h"

#include "AesCbc.h"
#include "WireFormat.h"

namespace securesocket {

void sendProduced(TCPSocket& socket, std::size_t n, const MessageProducer& produce) {
    if (!socket.keysExchanged()) throw SocketException("TCP: No key exchange on this connection");
    if (n > static_cast<std::size_t>(TCPSocket::kMaxMessageLength))
        throw SocketException("TCP: Message too long.");
    // The frame send writes: the length block and the body are CBC messages
    // of their own under one key schedule, each from the IV.
    AesCbc cipher(AesCbc::Direction::encrypt, socket.getSessionKey(), socket.getSessionIV());
    unsigned char lengthBlock[wire::kLengthBlockSize];
    const std::string lengthText = wire::lengthText(wire::paddedLength(n));
    encryptPadded(cipher, reinterpret_cast<const unsigned char*>(lengthText.data()), lengthText.size(),
                  lengthBlock);
    cipher.restart(socket.getSessionIV());
    writeFrame(socket, cipher, lengthBlock, produce, n);
}

}  // namespace securesocket
