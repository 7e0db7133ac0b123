// SPDX-License-Identifier: MIT
#include "FrameDecoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "Failure.h"
#include "TCPSocket.h"
#include "WireRules.h"

namespace securesocket {

namespace {

constexpr std::size_t kBlock = wire::kBlockSize;

}  // namespace

FrameDecoder::FrameDecoder(const unsigned char key[AesCbc::kKeySize],
                           const unsigned char iv[AesCbc::kBlockSize], Mode mode)
    : mode(mode), cipher(AesCbc::Direction::decrypt, key, iv) {
    std::memcpy(this->iv, iv, sizeof this->iv);
    startFrame();
}

void FrameDecoder::startFrame() {
    lengthReceived = 0;
    bodyLength = 0;
    received = 0;
    decrypted = 0;
    body.clear();
    cipher.restart(iv);
    std::memset(tail, 0, kBlock);
    std::memcpy(tail + kBlock, iv, kBlock);
}

FrameDecoder::Space FrameDecoder::space() {
    if (!refused.empty()) return {nullptr, 0};
    if (bodyLength == 0) return {lengthBlock + lengthReceived, sizeof lengthBlock - lengthReceived};
    if (mode == Mode::count) return {chunk.data(), std::min(chunk.size(), bodyLength - received)};
    return {reinterpret_cast<unsigned char*>(body.data()) + received, body.size() - received};
}

FrameDecoder::Step FrameDecoder::commit(std::size_t n) {
    if (bodyLength != 0) return takeBody(n);
    lengthReceived += n;
    return lengthReceived == sizeof lengthBlock ? takeLengthBlock() : Step::needMore;
}

FrameDecoder::Step FrameDecoder::feed(const unsigned char* data, std::size_t size, std::size_t& used) {
    used = 0;
    for (;;) {
        const Space room = space();
        const std::size_t take = std::min(room.size, size - used);
        if (take == 0) return refused.empty() ? Step::needMore : Step::refused;
        std::memcpy(room.at, data + used, take);
        used += take;
        const Step step = commit(take);
        if (step != Step::needMore) return step;
    }
}

std::string FrameDecoder::takeMessage() {
    std::string message;
    message.swap(body);
    startFrame();
    return message;
}

FrameDecoder::Step FrameDecoder::takeLengthBlock() {
    cipher.process(lengthBlock, lengthBlock, sizeof lengthBlock);
    cipher.restart(iv);
    try {
        bodyLength = wirerules::bodyLengthOf(lengthBlock);
    } catch (const Failure& failure) {
        return refuse(failure.message());
    }
    try {
        if (mode == Mode::count) {
            if (chunk.size() < std::min(kFirstPiece, bodyLength))
                chunk.resize(std::min(kFirstPiece, bodyLength));
        } else {
            body.resize(std::min(kFirstPiece, bodyLength));
        }
    } catch (const std::bad_alloc&) {
        return refuse("TCP: Message too large to hold.");
    }
    return Step::needMore;
}

// Capacity is taken ahead of the bytes but filled chunk by chunk: the
// untouched part is address space, not memory. Once the first piece is in, a
// body up to kUpFrontCapacity gets all it needs and is not moved again; a
// larger one is moved only when it outgrows its capacity, which then doubles.
void FrameDecoder::growBody() {
    const std::size_t next = std::min(kChunk, bodyLength - body.size());
    if (body.size() + next > body.capacity())
        body.reserve(std::min(bodyLength, std::max(kUpFrontCapacity, 2 * body.capacity())));
    body.resize(body.size() + next);
}

FrameDecoder::Step FrameDecoder::takeBody(std::size_t n) {
    if (mode == Mode::count) {
        slideTail(chunk.data(), n);
        received += n;
        if (received == bodyLength) return finishBody();
        // A peer that fills the whole piece at once gets room for a chunk.
        if (n == chunk.size() && chunk.size() < std::min(kChunk, bodyLength - received)) return growChunk();
        return Step::needMore;
    }
    received += n;
    // Whole blocks are decrypted in place as soon as they are in.
    const std::size_t whole = received - received % kBlock;
    auto* bytes = reinterpret_cast<unsigned char*>(body.data());
    if (whole > decrypted) cipher.process(bytes + decrypted, bytes + decrypted, whole - decrypted);
    decrypted = whole;
    if (received == bodyLength) return finishBody();
    if (received == body.size()) {
        try {
            growBody();
        } catch (const std::bad_alloc&) {
            return refuse("TCP: Message too large to hold.");
        }
    }
    return Step::needMore;
}

FrameDecoder::Step FrameDecoder::growChunk() {
    try {
        chunk.resize(std::min(kChunk, bodyLength - received));
    } catch (const std::bad_alloc&) {
        return refuse("TCP: Message too large to hold.");
    }
    return Step::needMore;
}

// Only the last two ciphertext blocks decide the padding, and so the length,
// of a counted body: the rest passes through without being decrypted.
void FrameDecoder::slideTail(const unsigned char* data, std::size_t n) {
    if (n >= sizeof tail) {
        std::memcpy(tail, data + n - sizeof tail, sizeof tail);
        return;
    }
    std::memmove(tail, tail + n, sizeof tail - n);
    std::memcpy(tail + sizeof tail - n, data, n);
}

FrameDecoder::Step FrameDecoder::finishBody() {
    try {
        if (mode == Mode::keep) {
            wirerules::stripPadding(body);
            length = body.size();
        } else {
            // Decrypting the last block alone is CBC chained from the block before.
            unsigned char last[kBlock];
            cipher.restart(tail);
            cipher.process(last, tail + kBlock, kBlock);
            length = bodyLength - wirerules::padCount(last);
        }
    } catch (const Failure& failure) {
        return refuse(failure.message());
    }
    return Step::message;
}

FrameDecoder::Step FrameDecoder::refuse(const std::string& why) {
    refused = why;
    return Step::refused;
}

}  // namespace securesocket
