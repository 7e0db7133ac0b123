// SPDX-License-Identifier: MIT
// The ways a frame leaves the library, written to a raw peer and compared
// with frames built independently: one write, chunks on a writer thread, and
// chunks on the caller's thread (the fallback without a thread), each from a
// message held whole or produced piece by piece.
#include <future>
#include <string>

#include "AesCbc.h"
#include "BytePatterns.h"
#include "Failure.h"
#include "LoopbackPeer.h"
#include "PeerCrypto.h"
#include "SocketParts.h"
#include "WireFormat.h"
#include "WritePipeline.h"

using namespace sockettest;
using securesocket::AesCbc;
using securesocket::LargeFrames;
using testsupport::randomBytes;
namespace wire = securesocket::wire;

namespace {

const std::string kKey = fromHex("2b7e151628aed2a6abf7158809cf4f3c");
const std::string kIV = fromHex("000102030405060708090a0b0c0d0e0f");

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Where the frame takes its message from: held whole, or asked for piece by
// piece, as a generated message is.
enum class Source { held, produced };

// What the peer reads of one frame for message, written the given way.
std::string frameWritten(const std::string& message, LargeFrames largeFrames, Source source = Source::held) {
    RawLink link;
    const std::size_t frameLength = wire::kLengthBlockSize + wire::paddedLength(message.size());
    auto writing = std::async(std::launch::async, [&] {
        AesCbc cipher(AesCbc::Direction::encrypt, bytes(kKey), bytes(kIV));
        unsigned char lengthBlock[wire::kLengthBlockSize];
        const std::string text = wire::lengthText(wire::paddedLength(message.size()));
        securesocket::encryptPadded(cipher, bytes(text), text.size(), lengthBlock);
        cipher.restart(bytes(kIV));
        if (source == Source::held) {
            securesocket::writeFrame(securesocket::partsOf(link.lib).connection, cipher, lengthBlock,
                                     bytes(message), message.size(), largeFrames);
            return;
        }
        // Each piece from a copy that the next call overwrites, asked for in order.
        std::string piece;
        std::size_t next = 0;
        const securesocket::MessageProducer produce = [&](std::size_t offset, std::size_t n) {
            EXPECT_EQ(offset, next);
            EXPECT_LE(n, securesocket::kLongestProducedPiece);
            next = offset + n;
            piece = message.substr(offset, n);
            return bytes(piece);
        };
        securesocket::writeFrame(securesocket::partsOf(link.lib).connection, cipher, lengthBlock, produce,
                                 message.size(), largeFrames);
        EXPECT_EQ(next, message.size());
    });
    std::string frame = readBytes(link.peer.get(), frameLength, 20s);
    writing.get();
    return frame;
}

}  // namespace

TEST(WritePipelineTest, EveryWayOutWritesTheSameFrame) {
    // One write up to kDirectFrameLimit of body; small chunks above; large
    // chunks from kLargeChunksFrom on, with a final block that starts a chunk
    // of its own or not.
    using securesocket::kDirectFrameLimit;
    using securesocket::kLargeChunksFrom;
    for (std::size_t size : {std::size_t{0}, std::size_t{17}, kDirectFrameLimit - 17, kDirectFrameLimit - 16,
                             3 * kDirectFrameLimit - 17, 12 * securesocket::kSmallChunk,
                             kLargeChunksFrom - 16, kLargeChunksFrom + 222787}) {
        SCOPED_TRACE("message of " + std::to_string(size) + " bytes");
        const std::string message = randomBytes(size, static_cast<unsigned>(size));
        const std::string expected = encryptedFrame(kKey, kIV, message);
        for (LargeFrames way : {LargeFrames::pipelined, LargeFrames::serial}) {
            SCOPED_TRACE(way == LargeFrames::pipelined ? "pipelined" : "serial");
            EXPECT_TRUE(frameWritten(message, way) == expected);
            EXPECT_TRUE(frameWritten(message, way, Source::produced) == expected)
                << "produced piece by piece";
        }
    }
}

TEST(WritePipelineTest, AFailedWriteIsReportedEitherWay) {
    for (LargeFrames way : {LargeFrames::pipelined, LargeFrames::serial}) {
        SCOPED_TRACE(way == LargeFrames::pipelined ? "pipelined" : "serial");
        RawLink link;
        resetOnClose(link.peer.get());
        link.peer.reset();
        ASSERT_TRUE(waitReadable(link.lib.getSocket(), 5s));
        const std::string message(8 * securesocket::kDirectFrameLimit, 'x');
        const std::string error = firstSocketErrorOf(
            [&] {
                AesCbc cipher(AesCbc::Direction::encrypt, bytes(kKey), bytes(kIV));
                const unsigned char lengthBlock[wire::kLengthBlockSize] = {};
                // As the façade reports it.
                securesocket::atBoundary([&] {
                    securesocket::writeFrame(securesocket::partsOf(link.lib).connection, cipher, lengthBlock,
                                             bytes(message), message.size(), way);
                });
            },
            20);
        EXPECT_EQ(error, "TCP: Could not write to socket.");
        EXPECT_TRUE(securesocket::lastFailureWasAWrite());
        socketErrorOf([] { throw SocketException("TCP: another failure"); });
        EXPECT_FALSE(securesocket::lastFailureWasAWrite()) << "a later failure leaves it set";
    }
}
