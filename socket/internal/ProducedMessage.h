// SPDX-License-Identifier: MIT
// One encrypted message whose bytes are made while it goes out, for a sender
// of a message too large to hold (the client's generated test payload). Not
// part of the library's interface.
#pragma once

#include <cstddef>

#include "TCPSocket.h"
#include "WritePipeline.h"

namespace securesocket {

// Sends one message of n bytes as send would send the same bytes, asking
// produce for them in order, piece by piece, as the frame is encrypted.
// Needs the key exchange done; throws as send does.
void sendProduced(TCPSocket& socket, std::size_t n, const MessageProducer& produce);

}  // namespace securesocket
