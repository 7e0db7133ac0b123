// SPDX-License-Identifier: MIT
// Encrypted frames: a 16-byte length block, then the body. Both are separate
// AES-128-CBC messages with PKCS #7 padding, each starting again from the
// connection's IV.
//
// Unauthenticated: nothing here detects a frame that was altered on the way,
// beyond the padding check. The wire format leaves no room for a MAC.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "AesCbc.h"
#include "TCPSocket.h"
#include "WireFormat.h"
#include "WritePipeline.h"

namespace {

using byte = unsigned char;
using securesocket::AesCbc;
namespace wire = securesocket::wire;

constexpr std::size_t kBlock = wire::kBlockSize;
// A body is read and decrypted this much at a time, and memory for it is
// touched only as fast as its bytes arrive.
constexpr std::size_t kReadChunk = 256 * 1024;
// The capacity a received body gets before its first byte is read. Bounded,
// because some allocators (the address sanitizer's) pay for capacity itself.
constexpr std::size_t kUpFrontCapacity = 64 << 20;

const byte* bytesOf(const std::string& s) { return reinterpret_cast<const byte*>(s.data()); }
byte* bytesOf(std::string& s) { return reinterpret_cast<byte*>(s.data()); }

}  // namespace

TCPSocket& TCPSocket::send(const std::string& message) {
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

// Reads one frame's length block and returns the body length it announces.
// The cipher is left ready for the body, chained from the IV again.
std::size_t readBodyLength(TCPSocket& socket, AesCbc& cipher, const byte iv[kBlock]) {
    byte block[wire::kLengthBlockSize];
    socket.readExact(block, sizeof block);
    cipher.process(block, block, sizeof block);
    cipher.restart(iv);
    return wire::bodyLengthOf(block);
}

}  // namespace

TCPSocket& TCPSocket::receive(std::string& message) { return receive(message, BodyAdmission()); }

TCPSocket& TCPSocket::receive(std::string& message, const BodyAdmission& beforeBody) {
    AesCbc cipher(AesCbc::Direction::decrypt, receiveKey, receiveIV);
    const std::size_t bodyLength = readBodyLength(*this, cipher, receiveIV);
    if (beforeBody) beforeBody(bodyLength);
    std::string body;
    try {
        // Capacity is taken ahead of the bytes but filled chunk by chunk: the
        // untouched part is address space, not memory, so a peer that
        // announces 2 GB and sends nothing costs next to nothing. A body up to
        // kUpFrontCapacity is never moved; a larger one is moved only when it
        // outgrows its capacity, which then doubles. Each chunk is decrypted
        // in place as soon as it is in.
        body.reserve(std::min(bodyLength, kUpFrontCapacity));
        while (body.size() < bodyLength) {
            const std::size_t received = body.size();
            const std::size_t chunk = std::min(kReadChunk, bodyLength - received);
            if (received + chunk > body.capacity()) body.reserve(std::min(bodyLength, 2 * body.capacity()));
            body.resize(received + chunk);
            byte* at = bytesOf(body) + received;
            readExact(at, static_cast<int>(chunk));
            cipher.process(at, at, chunk);
        }
    } catch (const std::bad_alloc&) {
        throw SocketException("TCP: Message too large to hold.");
    }
    wire::stripPadding(body);
    message.swap(body);
    return *this;
}

std::size_t TCPSocket::receiveAndCount() {
    AesCbc cipher(AesCbc::Direction::decrypt, receiveKey, receiveIV);
    const std::size_t bodyLength = readBodyLength(*this, cipher, receiveIV);
    // Only the last two ciphertext blocks decide the padding, and so the
    // length: the rest of the body is read and dropped without decrypting it.
    std::vector<byte> buffer(std::min(kReadChunk, bodyLength) + kBlock);
    byte* previous = buffer.data();  // the ciphertext block before the current chunk
    std::memcpy(previous, receiveIV, kBlock);
    byte* chunkStart = buffer.data() + kBlock;
    std::size_t received = 0;
    std::size_t chunk = 0;
    while (received < bodyLength) {
        if (chunk >= kBlock) std::memcpy(previous, chunkStart + chunk - kBlock, kBlock);
        chunk = std::min(kReadChunk, bodyLength - received);
        readExact(chunkStart, static_cast<int>(chunk));
        received += chunk;
    }
    // The block before the last one is in this chunk, or is the saved one.
    // Decrypting the last block alone is CBC chained from that block.
    const byte* beforeLast = chunk >= 2 * kBlock ? chunkStart + chunk - 2 * kBlock : previous;
    byte last[kBlock];
    cipher.restart(beforeLast);
    cipher.process(last, chunkStart + chunk - kBlock, kBlock);
    return bodyLength - wire::padCount(last);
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
