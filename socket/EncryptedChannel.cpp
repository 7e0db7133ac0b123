// SPDX-License-Identifier: MIT
// Encrypted frames: a 16-byte length block, then the body. Both are separate
// AES-128-CBC messages with PKCS #7 padding, each starting again from the
// connection's IV.
//
// Unauthenticated: nothing here detects a frame that was altered on the way,
// beyond the padding check. The wire format leaves no room for a MAC.
#include "AesCbc.h"
#include "FrameDecoder.h"
#include "TCPSocket.h"
#include "WireFormat.h"
#include "WritePipeline.h"

namespace {

using byte = unsigned char;
using securesocket::AesCbc;
namespace wire = securesocket::wire;

const byte* bytesOf(const std::string& s) { return reinterpret_cast<const byte*>(s.data()); }
byte* bytesOf(std::string& s) { return reinterpret_cast<byte*>(s.data()); }

}  // namespace

TCPSocket& TCPSocket::send(const std::string& message) {
    requireKeyExchange(false);
    const std::size_t n = message.size();
    if (n > static_cast<std::size_t>(kMaxMessageLength)) throw SocketException("TCP: Message too long.");
    // One key schedule serves both halves of the frame: each is a CBC message
    // of its own, so the chain restarts from the IV between them.
    AesCbc cipher(AesCbc::Direction::encrypt, sendKey, sendIV);
    byte lengthBlock[wire::kLengthBlockSize];
    const std::string lengthText = wire::lengthText(wire::paddedLength(n));
    securesocket::encryptPadded(cipher, bytesOf(lengthText), lengthText.size(), lengthBlock);
    cipher.restart(sendIV);
    securesocket::writeFrame(*this, cipher, lengthBlock, bytesOf(message), n);
    return *this;
}

namespace {

// Feeds the decoder from the socket until it has a message; each read asks
// for exactly the room the decoder offers, which never reaches past the frame.
// beforeBody, if any, hears the body length once the length block is in,
// before a byte of the body is read.
void readFrame(TCPSocket& socket, securesocket::FrameDecoder& decoder,
               const TCPSocket::BodyAdmission& beforeBody = {}) {
    using Step = securesocket::FrameDecoder::Step;
    for (bool admitted = !beforeBody;;) {
        const securesocket::FrameDecoder::Space room = decoder.space();
        socket.readExact(room.at, static_cast<int>(room.size));
        const Step step = decoder.commit(room.size);
        if (step == Step::message) return;
        if (step == Step::refused) throw SocketException(decoder.refusal());
        if (!admitted && decoder.announcedLength() != 0) {
            admitted = true;
            beforeBody(decoder.announcedLength());
        }
    }
}

}  // namespace

TCPSocket& TCPSocket::receive(std::string& message) { return receive(message, BodyAdmission()); }

TCPSocket& TCPSocket::receive(std::string& message, const BodyAdmission& beforeBody) {
    requireKeyExchange(true);
    securesocket::FrameDecoder decoder(receiveKey, receiveIV, securesocket::FrameDecoder::Mode::keep);
    readFrame(*this, decoder, beforeBody);
    message = decoder.takeMessage();
    return *this;
}

std::size_t TCPSocket::receiveAndCount() {
    requireKeyExchange(true);
    securesocket::FrameDecoder decoder(receiveKey, receiveIV, securesocket::FrameDecoder::Mode::count);
    readFrame(*this, decoder);
    return decoder.messageLength();
}

std::string TCPSocket::aesEncrypt(const std::string& plaintext) {
    std::string ciphertext(wire::paddedLength(plaintext.size()), '\0');
    AesCbc cipher(AesCbc::Direction::encrypt, sendKey, sendIV);
    securesocket::encryptPadded(cipher, bytesOf(plaintext), plaintext.size(), bytesOf(ciphertext));
    return ciphertext;
}

std::string TCPSocket::aesDecrypt(const std::string& ciphertext) {
    wire::requireWholeBlocks(ciphertext.size());
    std::string plaintext(ciphertext.size(), '\0');
    AesCbc cipher(AesCbc::Direction::decrypt, receiveKey, receiveIV);
    cipher.process(bytesOf(plaintext), bytesOf(ciphertext), ciphertext.size());
    wire::stripPadding(plaintext);
    return plaintext;
}
