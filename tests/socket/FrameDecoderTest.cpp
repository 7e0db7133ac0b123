// SPDX-License-Identifier: MIT
// The frame decoder that receive, receiveAndCount and the fuzz target share,
// fed from memory: it asks for no byte past its frame, and the message does
// not depend on how the bytes are cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "BytePatterns.h"
#include "FrameDecoder.h"
#include "Wire.h"

using securesocket::FrameDecoder;
using namespace testsupport;

namespace {

// Whole frames are built with the test helpers' encryption and pushed through one decoder by a
// loop of space(), copy and commit(). decode() records lengths, messages, the bytes handed over
// and the text of a refusal, and the tests compare these records across piece sizes and across the
// keep and count modes. The second test also drives the decoder directly, to hold each offered
// room against the frame's end before filling it.
const std::string kKey = fromHex("2b7e151628aed2a6abf7158809cf4f3c");
const std::string kIV = fromHex("000102030405060708090a0b0c0d0e0f");

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// lengths and messages grow together, one entry each per finished frame, in both modes. taken
// includes the piece whose commit was refused; refusal stays empty when there was none.
struct Decoded {
    std::vector<std::size_t> lengths;
    std::vector<std::string> messages;
    std::size_t taken = 0;
    std::string refusal;
};

// Feeds stream in pieces of at most piece bytes, as long as the decoder asks.
Decoded decode(const std::string& stream, FrameDecoder::Mode mode, std::size_t piece) {
    FrameDecoder decoder(bytes(kKey), bytes(kIV), mode);
    Decoded out;
    while (out.taken < stream.size()) {
        const FrameDecoder::Space room = decoder.space();
        // room.size keeps the copy inside the decoder's buffer, the last term keeps it inside
        // stream. The loop advances only while all three are above zero.
        const std::size_t n = std::min({piece, room.size, stream.size() - out.taken});
        std::copy_n(stream.data() + out.taken, n, room.at);
        out.taken += n;
        const FrameDecoder::Step step = decoder.commit(n);
        if (step == FrameDecoder::Step::refused) {
            out.refusal = decoder.refusal();
            return out;
        }
        if (step == FrameDecoder::Step::message) {
            out.lengths.push_back(decoder.messageLength());
            out.messages.push_back(decoder.takeMessage());
        }
    }
    return out;
}

}  // namespace

TEST(FrameDecoderTest, MessagesDoNotDependOnHowTheBytesAreCut) {
    // 15 bytes leave one byte of a 16-byte block for padding and 16 leave none; the larger sizes
    // sit at and around the decoder's own piece and chunk limits.
    const std::vector<std::string> messages = {
        "",
        "a",
        mixedBytes(15),
        mixedBytes(16),
        mixedBytes(FrameDecoder::kFirstPiece),
        mixedBytes(FrameDecoder::kFirstPiece + FrameDecoder::kChunk - 16),
        mixedBytes(FrameDecoder::kFirstPiece + FrameDecoder::kChunk + 1)};
    std::string stream;
    for (const std::string& m : messages) stream += encryptedFrame(kKey, kIV, m);
    for (std::size_t piece :
         {std::size_t{1}, std::size_t{7}, std::size_t{16}, std::size_t{4099}, stream.size()}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        const Decoded kept = decode(stream, FrameDecoder::Mode::keep, piece);
        const Decoded counted = decode(stream, FrameDecoder::Mode::count, piece);
        EXPECT_EQ(kept.refusal, "");
        EXPECT_EQ(counted.refusal, "");
        ASSERT_EQ(kept.messages.size(), messages.size());
        ASSERT_EQ(counted.lengths.size(), messages.size());
        for (std::size_t i = 0; i < messages.size(); ++i) {
            // Compared as a bool, so a mismatch reports the index and not the binary contents.
            EXPECT_TRUE(kept.messages[i] == messages[i]) << "message " << i;
            EXPECT_EQ(counted.lengths[i], messages[i].size()) << "message " << i;
            EXPECT_EQ(counted.messages[i], "") << "a counted message was kept";
        }
    }
}

// Every refusal comes at the byte that decides it, and the decoder never
// offers room past the frame: what follows a frame is left for the next.
TEST(FrameDecoderTest, RoomNeverReachesPastTheFrameAndRefusalsComeAtTheirByte) {
    const std::string frame = encryptedFrame(kKey, kIV, mixedBytes(100));
    FrameDecoder decoder(bytes(kKey), bytes(kIV), FrameDecoder::Mode::keep);
    std::size_t offered = 0;
    for (FrameDecoder::Step step = FrameDecoder::Step::needMore; step == FrameDecoder::Step::needMore;) {
        const FrameDecoder::Space room = decoder.space();
        // 100 bytes pad to 112 and the length block adds 16, so the rooms must add up to 128. The
        // check comes before the copy, which would otherwise read past frame.
        ASSERT_LE(offered + room.size, frame.size());
        std::copy_n(frame.data() + offered, room.size, room.at);
        offered += room.size;
        step = decoder.commit(room.size);
    }
    EXPECT_EQ(offered, frame.size());

    struct Case {
        const char* what;
        std::string stream;
        std::size_t decidedAt;
        std::string refusal;
    };
    const std::string body = encryptedFrame(kKey, kIV, "sixteen bytes!!!").substr(16);
    // Read as padding, 0x20 claims 32 bytes, more than the 16-byte block holds.
    const std::string badPadding = cbcEncryptUnpadded(kKey, kIV, std::string(16, '\x20'));
    const std::vector<Case> cases = {
        {"length not a multiple of 16", cbcEncrypt(kKey, kIV, "17") + body, 16,
         "TCP: Invalid message length."},
        {"length block does not decrypt", badPadding + body, 16, "TCP: Could not decrypt message."},
        {"body padding broken", cbcEncrypt(kKey, kIV, "16") + badPadding, 32,
         "TCP: Could not decrypt message."},
    };
    for (FrameDecoder::Mode mode : {FrameDecoder::Mode::keep, FrameDecoder::Mode::count}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(mode == FrameDecoder::Mode::keep ? "keep: " : "count: ") + c.what);
            // One-byte pieces make taken the exact position of the deciding byte: 16 for a bad
            // length block, 32 for a bad body behind a good one. The extra text leaves input over,
            // so the loop ends by the refusal and not by running out.
            const Decoded d = decode(c.stream + "trailing", mode, 1);
            EXPECT_EQ(d.refusal, c.refusal);
            EXPECT_EQ(d.taken, c.decidedAt);
        }
    }
}
