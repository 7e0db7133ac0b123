// SPDX-License-Identifier: MIT
#include "PlainFrameDecoder.h"

#include <algorithm>
#include <new>

#include "FrameDecoder.h"

namespace securesocket {

namespace {

// The encrypted frame's measures: a payload is taken this much at a time,
// after a first piece, so that a peer that announces a large payload and
// sends a few bytes costs no more than those.
constexpr std::size_t kChunk = FrameDecoder::kChunk;
constexpr std::size_t kFirstPiece = FrameDecoder::kFirstPiece;
constexpr std::size_t kUpFrontCapacity = FrameDecoder::kUpFrontCapacity;

}  // namespace

PlainFrameDecoder::PlainFrameDecoder(Mode mode, long long maxLength)
    : mode(mode), maxLength(maxLength), header(maxLength) {}

void PlainFrameDecoder::startFrame() {
    header = wirerules::PlainHeader(maxLength);
    headerBytes = 0;
    inPayload = false;
    complete = false;
    payloadLength = 0;
    received = 0;
}

PlainFrameDecoder::Space PlainFrameDecoder::space() {
    if (!refused.empty() || complete) return {nullptr, 0};
    if (!inPayload) return {&headerByte, 1};
    if (mode == Mode::count) return {chunk.data(), std::min(chunk.size(), payloadLength - received)};
    return {payload.data() + received, payload.size() - received};
}

PlainFrameDecoder::Step PlainFrameDecoder::commit(std::size_t n) {
    if (n == 0) return Step::needMore;
    return inPayload ? takePayload(n) : takeHeaderByte();
}

std::string PlainFrameDecoder::takeMessage() {
    std::string message;
    message.swap(payload);
    startFrame();
    return message;
}

PlainFrameDecoder::Step PlainFrameDecoder::takeHeaderByte() {
    ++headerBytes;
    try {
        if (!header.take(headerByte)) return Step::needMore;
    } catch (const Failure& failure) {
        return refuse(failure.message());
    }
    payloadLength = header.payloadLength();
    inPayload = true;
    payload.clear();
    if (payloadLength == 0) return finishMessage();
    try {
        const std::size_t first = std::min(kFirstPiece, payloadLength);
        if (mode == Mode::count) {
            if (chunk.size() < first) chunk.resize(first);
        } else {
            payload.resize(first);
        }
    } catch (const std::bad_alloc&) {
        return refuse("TCP: Message too large to hold.");
    }
    return Step::needMore;
}

PlainFrameDecoder::Step PlainFrameDecoder::takePayload(std::size_t n) {
    received += n;
    if (received == payloadLength) return finishMessage();
    if (mode == Mode::count) {
        // A peer that fills the whole piece at once gets room for a chunk.
        if (n == chunk.size() && chunk.size() < kChunk) return grow();
        return Step::needMore;
    }
    return received == payload.size() ? grow() : Step::needMore;
}

// Capacity is taken ahead of the bytes but filled chunk by chunk: the
// untouched part is address space, not memory.
PlainFrameDecoder::Step PlainFrameDecoder::grow() {
    try {
        if (mode == Mode::count) {
            chunk.resize(kChunk);
            return Step::needMore;
        }
        const std::size_t next = std::min(kChunk, payloadLength - payload.size());
        if (payload.size() + next > payload.capacity())
            payload.reserve(std::min(payloadLength, std::max(kUpFrontCapacity, 2 * payload.capacity())));
        payload.resize(payload.size() + next);
    } catch (const std::bad_alloc&) {
        return refuse("TCP: Message too large to hold.");
    }
    return Step::needMore;
}

PlainFrameDecoder::Step PlainFrameDecoder::finishMessage() {
    length = payloadLength;
    complete = true;
    return Step::message;
}

PlainFrameDecoder::Step PlainFrameDecoder::refuse(const std::string& why) {
    refused = why;
    return Step::refused;
}

}  // namespace securesocket
