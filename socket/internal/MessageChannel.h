// SPDX-License-Identifier: MIT
// Whole encrypted messages over a connection: each one a frame of a 16-byte
// length block and the body, both AES-128-CBC under the session keys. It
// holds the keys and uses the connection for its bytes; the key exchange that
// sets the keys is not its business. Not part of the library's interface.
//
// Unauthenticated: nothing here detects a frame that was altered on the way,
// beyond the padding check. The wire format leaves no room for a MAC.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "Connection.h"
#include "MessageStream.h"
#include "SessionKeys.h"
#include "WritePipeline.h"

namespace securesocket {

class MessageChannel final : public MessageStream {
public:
    explicit MessageChannel(Connection& connection) : connection(connection) {}
    MessageChannel(const MessageChannel&) = delete;
    MessageChannel& operator=(const MessageChannel&) = delete;

    SessionKeys& keys() { return sessionKeys; }
    const SessionKeys& keys() const { return sessionKeys; }

    // Writes one frame. Throws the Failure "TCP: Message too long." for a
    // message beyond TCPSocket::kMaxMessageLength, or the write's.
    void send(const std::string& message) override;
    // Writes the frame send would write for the n bytes that produce gives
    // piece by piece, for a message too large to hold.
    void sendProduced(std::size_t n, const MessageProducer& produce);
    // Reads one frame; message gets its content only once it is whole.
    // beforeBody is told the body's length once the length block is in,
    // before a byte of the body is read: it may wait, or throw to refuse it.
    void receive(std::string& message, const BodyAdmission& beforeBody = {}) override;
    // Reads one frame and keeps only its length.
    std::size_t receiveAndCount() override;
    // The fixed wire has no close of its own: the end of the stream says it.
    void closing() override {}

private:
    // The frame's length block, encrypted, with cipher set back to the IV
    // for the body: each half is a CBC message of its own.
    void encryptLengthBlock(AesCbc& cipher, std::size_t n, unsigned char* lengthBlock) const;

    Connection& connection;
    SessionKeys sessionKeys;
};

}  // namespace securesocket
