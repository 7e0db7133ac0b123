// SPDX-License-Identifier: MIT
#include "ProducedMessage.h"

#include "Failure.h"
#include "SocketParts.h"

namespace securesocket {

void sendProduced(TCPSocket& socket, std::size_t n, const MessageProducer& produce) {
    if (!socket.keysExchanged()) throw SocketException("TCP: No key exchange on this connection");
    atBoundary([&] { partsOf(socket).channel.sendProduced(n, produce); });
}

}  // namespace securesocket
