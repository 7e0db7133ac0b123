// SPDX-License-Identifier: MIT
// Encrypted frames: a 16-byte length block, then the body. Both are separate
// AES-128-CBC messages with PKCS #7 padding, each starting again from the
// connection's IV.
#include "MessageChannel.h"

#include "AesCbc.h"
#include "Failure.h"
#include "FrameDecoder.h"
#include "WireFormat.h"
#include "WireRules.h"
#include "WritePipeline.h"

namespace securesocket {

namespace {

using byte = unsigned char;

const byte* bytesOf(const std::string& s) { return reinterpret_cast<const byte*>(s.data()); }
byte* bytesOf(std::string& s) { return reinterpret_cast<byte*>(s.data()); }

// Feeds the decoder from the connection until it has a message; each read
// asks for exactly the room the decoder offers, which never reaches past the
// frame. beforeBody, if any, hears the body length once the length block is
// in, before a byte of the body is read.
void readFrame(Connection& connection, FrameDecoder& decoder,
               const MessageChannel::BodyAdmission& beforeBody) {
    using Step = FrameDecoder::Step;
    for (bool admitted = !beforeBody;;) {
        const FrameDecoder::Space room = decoder.space();
        connection.readExact(room.at, room.size);
        const Step step = decoder.commit(room.size);
        if (step == Step::message) return;
        if (step == Step::refused) throw Failure(decoder.refusal());
        if (!admitted && decoder.announcedLength() != 0) {
            admitted = true;
            beforeBody(decoder.announcedLength());
        }
    }
}

}  // namespace

void MessageChannel::encryptLengthBlock(AesCbc& cipher, std::size_t n, byte* lengthBlock) const {
    const std::string lengthText = wire::lengthText(wire::paddedLength(n));
    encryptPadded(cipher, bytesOf(lengthText), lengthText.size(), lengthBlock);
    cipher.restart(sessionKeys.send.iv);
}

void MessageChannel::send(const std::string& message) {
    const std::size_t n = message.size();
    if (n > static_cast<std::size_t>(TCPSocket::kMaxMessageLength)) throw Failure("TCP: Message too long.");
    // One key schedule serves both halves of the frame.
    AesCbc cipher(AesCbc::Direction::encrypt, sessionKeys.send.key, sessionKeys.send.iv);
    byte lengthBlock[wire::kLengthBlockSize];
    encryptLengthBlock(cipher, n, lengthBlock);
    writeFrame(connection, cipher, lengthBlock, bytesOf(message), n);
}

void MessageChannel::sendProduced(std::size_t n, const MessageProducer& produce) {
    if (n > static_cast<std::size_t>(TCPSocket::kMaxMessageLength)) throw Failure("TCP: Message too long.");
    AesCbc cipher(AesCbc::Direction::encrypt, sessionKeys.send.key, sessionKeys.send.iv);
    byte lengthBlock[wire::kLengthBlockSize];
    encryptLengthBlock(cipher, n, lengthBlock);
    writeFrame(connection, cipher, lengthBlock, produce, n);
}

void MessageChannel::receive(std::string& message, const BodyAdmission& beforeBody) {
    FrameDecoder decoder(sessionKeys.receive.key, sessionKeys.receive.iv, FrameDecoder::Mode::keep);
    readFrame(connection, decoder, beforeBody);
    message = decoder.takeMessage();
}

std::size_t MessageChannel::receiveAndCount() {
    FrameDecoder decoder(sessionKeys.receive.key, sessionKeys.receive.iv, FrameDecoder::Mode::count);
    readFrame(connection, decoder, {});
    return decoder.messageLength();
}

std::string encryptMessage(const wire::SessionKey& key, const std::string& plaintext) {
    std::string ciphertext(wire::paddedLength(plaintext.size()), '\0');
    AesCbc cipher(AesCbc::Direction::encrypt, key.key, key.iv);
    encryptPadded(cipher, bytesOf(plaintext), plaintext.size(), bytesOf(ciphertext));
    return ciphertext;
}

std::string decryptMessage(const wire::SessionKey& key, const std::string& ciphertext) {
    wirerules::requireWholeBlocks(ciphertext.size());
    std::string plaintext(ciphertext.size(), '\0');
    AesCbc cipher(AesCbc::Direction::decrypt, key.key, key.iv);
    cipher.process(bytesOf(plaintext), bytesOf(ciphertext), ciphertext.size());
    wirerules::stripPadding(plaintext);
    return plaintext;
}

}  // namespace securesocket
