// SPDX-License-Identifier: MIT
#include "ProducedMessage.h"

#include "Failure.h"
#include "SocketParts.h"

namespace securesocket {

// Hands n and the producer to the socket's channel only once both halves of the key exchange are
// set; otherwise it throws.
void sendProduced(TCPSocket& socket, std::size_t n, const MessageProducer& produce) {
    atBoundary([&] {
        if (!socket.keysExchanged()) throw Failure("TCP: No key exchange on this connection");
        partsOf(socket).channel.sendProduced(n, produce);
    });
}

}  // namespace securesocket
