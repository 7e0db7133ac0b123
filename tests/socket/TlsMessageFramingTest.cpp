// SPDX-License-Identifier: MIT
// The plain frame as the TLS channel reads it, fed from memory: the
// messages do not depend on how the bytes are cut, a length above the limit
// is refused from its header alone, and no byte past a frame is asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "BytePatterns.h"
#include "PlainFrameDecoder.h"
#include "WireFormat.h"

using securesocket::PlainFrameDecoder;

namespace {

struct Decoded {
    std::vector<std::size_t> lengths;
    std::vector<std::string> messages;
    std::size_t taken = 0;
    std::string refusal;
};

// Feeds stream in pieces of at most piece bytes, as long as the decoder asks.
Decoded decode(const std::string& stream, PlainFrameDecoder::Mode mode, std::size_t piece,
               long long maxLength = TCPSocket::kMaxMessageLength) {
    PlainFrameDecoder decoder(mode, maxLength);
    Decoded out;
    while (out.taken < stream.size()) {
        const PlainFrameDecoder::Space room = decoder.space();
        const std::size_t n = std::min({piece, room.size, stream.size() - out.taken});
        std::copy_n(stream.data() + out.taken, n, room.at);
        out.taken += n;
        const PlainFrameDecoder::Step step = decoder.commit(n);
        if (step == PlainFrameDecoder::Step::refused) {
            out.refusal = decoder.refusal();
            return out;
        }
        if (step == PlainFrameDecoder::Step::message) {
            out.lengths.push_back(decoder.messageLength());
            out.messages.push_back(decoder.takeMessage());
        }
    }
    return out;
}

std::string header(const std::string& digits) { return digits + std::string(1, '\0'); }

}  // namespace

TEST(TlsMessageFramingTest, MessagesDoNotDependOnHowTheBytesAreCut) {
    const std::vector<std::string> messages = {"",
                                               "exit",
                                               testsupport::mixedBytes(4096),
                                               testsupport::mixedBytes(4097),
                                               testsupport::mixedBytes(256 * 1024 + 4096 + 1),
                                               "OK"};
    std::string stream;
    for (const std::string& m : messages) stream += securesocket::wire::plainFrame(m);
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4099}, stream.size()}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        const Decoded kept = decode(stream, PlainFrameDecoder::Mode::keep, piece);
        const Decoded counted = decode(stream, PlainFrameDecoder::Mode::count, piece);
        EXPECT_EQ(kept.refusal, "");
        EXPECT_EQ(counted.refusal, "");
        EXPECT_EQ(kept.taken, stream.size());
        EXPECT_TRUE(kept.messages == messages);
        ASSERT_EQ(counted.lengths.size(), messages.size());
        for (std::size_t i = 0; i < messages.size(); ++i) {
            EXPECT_EQ(counted.lengths[i], messages[i].size()) << "message " << i;
            EXPECT_EQ(counted.messages[i], "") << "a counted message was kept";
        }
    }
}

// The largest message is announced and taken; one byte more is refused at
// the digit that makes it too long, before any payload is held.
TEST(TlsMessageFramingTest, ALengthOverTheLimitIsRefusedFromItsHeader) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string refusal;  // empty: the header is taken and more is asked for
        std::size_t taken;
    };
    const std::string largest = std::to_string(TCPSocket::kMaxMessageLength);
    ASSERT_EQ(largest, "2147483631");
    const std::vector<Case> cases = {
        {"the largest message", header(largest) + "abc", "", largest.size() + 4},
        {"one byte more", header("2147483632") + "abc", "TCP: Frame too long.", 10},
        {"ten nines", header("9999999999"), "TCP: Frame too long.", 10},
        {"eleven digits", header("21474836310"), "TCP: Invalid frame header.", 11},
        {"no digits", header(""), "TCP: Invalid frame header.", 1},
        {"a letter first", header("x5") + "hello", "TCP: Invalid frame header.", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Decoded fed = decode(c.bytes, PlainFrameDecoder::Mode::keep, 1);
        EXPECT_EQ(fed.refusal, c.refusal);
        EXPECT_EQ(fed.taken, c.taken);
        EXPECT_TRUE(fed.messages.empty());
    }
    // A smaller limit of its own holds the same way, at N and N + 1.
    EXPECT_EQ(decode(header("16") + std::string(16, 'a'), PlainFrameDecoder::Mode::keep, 5, 16).lengths,
              std::vector<std::size_t>{16});
    EXPECT_EQ(decode(header("17"), PlainFrameDecoder::Mode::keep, 5, 16).refusal, "TCP: Frame too long.");
}

// A decoder never takes a byte of the next frame, so a channel can change
// the mode of the next payload between two frames.
TEST(TlsMessageFramingTest, TheModeChangesBetweenFramesAndNoByteOfTheNextIsTaken) {
    const std::string payload = testsupport::mixedBytes(300000);
    const std::string stream = securesocket::wire::plainFrame("test") +
                               securesocket::wire::plainFrame(payload) +
                               securesocket::wire::plainFrame("exit");
    PlainFrameDecoder decoder(PlainFrameDecoder::Mode::keep);
    std::size_t at = 0;
    // Fills each space whole, as a reader with all the bytes at hand does.
    auto nextMessage = [&]() {
        for (;;) {
            const PlainFrameDecoder::Space room = decoder.space();
            const std::size_t n = std::min(room.size, stream.size() - at);
            if (n == 0) return std::string("(no message)");
            std::copy_n(stream.data() + at, n, room.at);
            at += n;
            if (decoder.commit(n) == PlainFrameDecoder::Step::message) return decoder.takeMessage();
        }
    };
    EXPECT_EQ(nextMessage(), "test");
    EXPECT_EQ(at, 6u);
    decoder.setMode(PlainFrameDecoder::Mode::count);
    EXPECT_EQ(nextMessage(), "");
    EXPECT_EQ(decoder.messageLength(), payload.size());
    decoder.setMode(PlainFrameDecoder::Mode::keep);
    EXPECT_EQ(nextMessage(), "exit");
    EXPECT_EQ(at, stream.size());
}

// The length is known from the header's 0x00 byte on, before the decoder
// asks for a byte of the payload, and until the message is taken; a header
// cut short announces nothing.
TEST(TlsMessageFramingTest, TheLengthIsAnnouncedOnceTheHeaderIsInAndNeverBefore) {
    for (const std::string& payload : {std::string(), std::string("exit"), testsupport::mixedBytes(300000)}) {
        SCOPED_TRACE(std::to_string(payload.size()) + " bytes");
        const std::string frame = securesocket::wire::plainFrame(payload);
        const std::size_t headerSize = frame.size() - payload.size();
        PlainFrameDecoder decoder(PlainFrameDecoder::Mode::keep);
        std::size_t taken = 0;
        PlainFrameDecoder::Step step = PlainFrameDecoder::Step::needMore;
        while (step == PlainFrameDecoder::Step::needMore) {
            EXPECT_EQ(decoder.lengthAnnounced(), taken >= headerSize) << "after " << taken << " bytes";
            EXPECT_EQ(decoder.announcedLength(), taken >= headerSize ? payload.size() : 0u);
            const PlainFrameDecoder::Space room = decoder.space();
            // Each space filled whole, as a reader with every byte at hand does.
            const std::size_t n = std::min(room.size, frame.size() - taken);
            if (taken < headerSize) {
                ASSERT_EQ(n, 1u) << "the header is taken a byte at a time";
            }
            std::copy_n(frame.data() + taken, n, room.at);
            taken += n;
            step = decoder.commit(n);
        }
        ASSERT_EQ(step, PlainFrameDecoder::Step::message);
        EXPECT_TRUE(decoder.lengthAnnounced());
        EXPECT_EQ(decoder.announcedLength(), payload.size());
        EXPECT_TRUE(decoder.takeMessage() == payload);
        EXPECT_FALSE(decoder.lengthAnnounced()) << "the next frame's length is not known yet";
        EXPECT_EQ(decoder.announcedLength(), 0u);
    }
}
