// SPDX-License-Identifier: MIT
// How an encrypted frame goes out: in one write when it is small, otherwise
// encrypted chunk by chunk while a second thread writes the chunks before,
// or, when no thread can be started, chunk by chunk on the caller's thread.
// Not part of the library's interface.
#pragma once

#include <cstddef>
#include <functional>

#include "AesCbc.h"
#include "Connection.h"

namespace securesocket {

// Frames up to this size go out in one write from one buffer; larger ones are
// encrypted chunk by chunk while a second thread writes the chunks before.
// Encryption is the slower side; eight slots let it run on through a few
// milliseconds in which the writer or the reader is not scheduled. Small
// chunks get the writer going early in a frame of a few megabytes; from
// 16 MiB on, 1 MiB chunks halve the hand-overs.
constexpr std::size_t kDirectFrameLimit = 1 << 20;
constexpr std::size_t kSmallChunk = 256 * 1024;
constexpr std::size_t kLargeChunk = 1 << 20;
constexpr std::size_t kLargeChunksFrom = 16 << 20;
constexpr std::size_t kPipelineSlots = 8;

// Encrypts n bytes with their padding into out, which holds
// wire::paddedLength(n) bytes.
void encryptPadded(AesCbc& cipher, const unsigned char* in, std::size_t n, unsigned char* out);

// How a frame too large for one write goes out: by a writer thread beside
// the encryption, or chunk by chunk on the caller's thread, which is also
// what the first falls back to when no thread can be started.
enum class LargeFrames { pipelined, serial };

// Writes the frame of a message of n bytes: lengthBlock, already encrypted,
// then the padded message encrypted with cipher, which starts its chain from
// the IV. Throws the Failure "TCP: Could not write to socket." when a write fails. The
// bytes are the same whichever way they go.
void writeFrame(Connection& connection, AesCbc& cipher, const unsigned char* lengthBlock,
                const unsigned char* message, std::size_t n,
                LargeFrames largeFrames = LargeFrames::pipelined);

// The n bytes of a message that start at offset, for a message that is made
// as it goes out rather than held whole: n is at most kLongestProducedPiece,
// and the bytes stay where they are until the next call.
using MessageProducer = std::function<const unsigned char*(std::size_t offset, std::size_t n)>;
constexpr std::size_t kLongestProducedPiece = 64 * 1024;

// The same frame for a message of n bytes that produce gives piece by piece,
// in order, each encrypted straight from where it lies: however long the
// message, it costs the few chunks of the pipeline.
void writeFrame(Connection& connection, AesCbc& cipher, const unsigned char* lengthBlock,
                const MessageProducer& produce, std::size_t n,
                LargeFrames largeFrames = LargeFrames::pipelined);

}  // namespace securesocket
