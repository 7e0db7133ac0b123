// SPDX-License-Identifier: MIT
// Plain frames byte for byte: "<decimal length>\0<payload>", the reader never
// taking a byte beyond its frame, and the headers it must refuse.
#include <future>
#include <string>
#include <vector>

#include "BytePatterns.h"
#include "LoopbackPeer.h"
#include "PeerCrypto.h"

using namespace sockettest;

namespace {

// What follows a frame on the stream; it holds zero bytes on purpose, like
// the raw session-key block that follows the public-key frame.
const std::string kNext = std::string("NEXT\0\x01\x80", 7) + mixedBytes(121, 9);

// Makes a frame header: nul("5") is the two bytes 0x35 0x00. The zero is added separately because
// a string built from a char pointer stops before it.
std::string nul(const char* text) { return std::string(text) + std::string(1, '\0'); }

// Reads what the library end has left unread after the peer closed.
std::string drainWithLibrary(TCPSocket& socket, std::size_t atMost) {
    // Takes one byte per call because readExact throws when it can't fill the whole request, and a
    // larger read would lose count of the bytes before the end. With the peer still open, atMost
    // has to be no more than what is left, or the last call waits for data.
    std::string rest;
    char byte = 0;
    try {
        while (rest.size() < atMost) {
            socket.readExact(&byte, 1);
            rest.push_back(byte);
        }
    } catch (const SocketException&) {
    }
    return rest;
}

}  // namespace

TEST(PlainFramesTest, SendWritesTheLengthTheTerminatorAndThePayload) {
    const std::string big = mixedBytes(1234, 1);
    struct Case {
        const char* what;
        std::string message;
        std::string wire;
    };
    // Texts with zero bytes inside are given an explicit length, since the literal alone would end
    // at its first zero. The fourth case has 5 payload bytes behind a 2-byte header, which makes
    // 7.
    const std::vector<Case> cases = {
        {"empty", "", std::string("\x30\x00", 2)},
        {"hello", "hello", std::string("\x35\x00\x68\x65\x6C\x6C\x6F", 7)},
        {"1234 bytes", big, std::string("\x31\x32\x33\x34\x00", 5) + big},
        {"zero bytes inside", std::string("a\0\0b\0", 5), std::string("5\0a\0\0b\0", 7)},
        {"ten", "0123456789", nul("10") + "0123456789"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawLink link;
        link.lib.sendPlain(c.message);
        // Closing ends the stream, so readToEnd returns, and any byte written after the frame
        // would show up in the comparison.
        link.lib.close();
        EXPECT_EQ(toHex(readToEnd(link.peer.get())), toHex(c.wire));
    }
}

TEST(PlainFramesTest, ReceiveTakesOneFrameAndLeavesTheNextBytes) {
    struct Case {
        const char* what;
        std::string wire;
        std::string message;
    };
    const std::string limit = mixedBytes(TCPSocket::kMaxPlainFrame, 3);
    // Zeros in front and text behind the digits don't change the length: "0005" and "5x" both mean
    // 5. Ten header characters are the most accepted here; the table of malformed headers has the
    // case with eleven.
    const std::vector<Case> cases = {
        {"empty", std::string("\x30\x00", 2), ""},
        {"hello", nul("5") + "hello", "hello"},
        {"zero bytes inside", std::string("4\0\0a\0b", 6), std::string("\0a\0b", 4)},
        {"1234 bytes", nul("1234") + mixedBytes(1234, 1), mixedBytes(1234, 1)},
        {"leading zeros", nul("0005") + "hello", "hello"},
        {"ten characters of header", nul("0000000005") + "hello", "hello"},
        {"text after the digits is ignored", nul("5x") + "hello", "hello"},
        {"the largest frame", nul("65536") + limit, limit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawLink link;
        // The largest case sends more than 64 KiB, which may not fit into the socket buffers.
        // Writing on a second thread lets the reader below drain it meanwhile.
        auto sending = std::async(std::launch::async, [&] { writeBytes(link.peer.get(), c.wire + kNext); });
        // The old text must be replaced and not appended to, even by an empty frame.
        std::string message = "old content";
        link.lib.receivePlain(message);
        EXPECT_EQ(message.size(), c.message.size());
        EXPECT_EQ(message, c.message);
        // Asks for exactly the bytes behind the frame. A reader that took one byte too many or too
        // few would shift them, and the comparison would fail.
        std::string next(kNext.size(), '\0');
        link.lib.readExact(&next[0], static_cast<int>(next.size()));
        EXPECT_EQ(toHex(next), toHex(kNext));
        // get rethrows whatever went wrong in the writing thread, which would otherwise go
        // unnoticed.
        sending.get();
    }
}

TEST(PlainFramesTest, BackToBackFramesArriveSeparately) {
    RawLink link;
    // All three frames are written at once, so only their headers tell the reader where one stops
    // and the next starts.
    writeBytes(link.peer.get(), plainFrame("first") + plainFrame("") + plainFrame(std::string("t\0rd", 4)));
    // two starts out filled, so that the empty frame has something to clear.
    std::string one, two = "x", three;
    link.lib.receivePlain(one);
    link.lib.receivePlain(two);
    link.lib.receivePlain(three);
    EXPECT_EQ(one, "first");
    EXPECT_EQ(two, "");
    EXPECT_EQ(three, std::string("t\0rd", 4));
}

TEST(PlainFramesTest, FramesRoundTripBetweenTwoLibraryEnds) {
    LibraryLink link;
    const std::vector<std::string> messages = {"", "a", std::string(1, '\0'), mixedBytes(5000, 1),
                                               mixedBytes(TCPSocket::kMaxPlainFrame, 5)};
    // The client sends everything without waiting for an answer. Together the messages pass 70,000
    // bytes, so the server has to read at the same time.
    auto sending = std::async(std::launch::async, [&] {
        for (const auto& message : messages) link.client.sendPlain(message);
    });
    for (const auto& expected : messages) {
        std::string received;
        link.server.receivePlain(received);
        EXPECT_EQ(received, expected);
    }
    sending.get();
}

TEST(PlainFramesTest, ConnectionEndingInsideAFrameFailsTheReadAndEmptiesTheString) {
    struct Case {
        const char* what;
        std::string wire;
    };
    // One case for each place where the stream can stop: before the header, among its digits,
    // ahead of the zero byte and within the payload. All of them must end in the same error.
    const std::vector<Case> cases = {
        {"nothing at all", ""},
        {"inside the header", "12"},
        {"before the terminator", "5"},
        {"inside the payload", nul("5") + "he"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawLink link;
        writeBytes(link.peer.get(), c.wire);
        // Bytes already sent stay readable after the close, so the reader first gets the partial
        // frame and then meets the end of the stream.
        link.peer.reset();
        std::string message = "old content";
        EXPECT_EQ(socketErrorOf([&] { link.lib.receivePlain(message); }), "TCP: Could not read from socket.");
        EXPECT_EQ(message, "");
    }
}

// Headers no conforming sender writes. Each must be refused with a
// SocketException, the string left empty, and nothing read beyond the header:
// at most maxConsumed bytes of the stream may be gone afterwards.
TEST(PlainFramesTest, MalformedHeadersAreRefusedWithoutReadingPastThem) {
    struct Case {
        const char* what;
        std::string wire;
        std::size_t maxConsumed;
    };
    const std::string payload = "PAYLOAD-BYTES";
    // maxConsumed is the header with its zero byte, for example 4 for "abc" and 6 for "65537".
    // 4294967301 is 2^32 + 5, which a 32-bit counter would take for a valid 5. In the last case no
    // zero comes within the first 11 bytes, and the reader must give up by then.
    const std::vector<Case> cases = {
        {"empty header", nul("") + payload, 1},
        {"not a digit", nul("abc") + payload, 4},
        {"leading blank", nul(" 5") + payload, 3},
        {"minus sign", nul("-5") + payload, 3},
        {"plus sign", nul("+5") + payload, 3},
        {"one above the limit", nul("65537") + payload, 6},
        {"above 32 bits, wrapping to 5", nul("4294967301") + payload, 11},
        {"above the signed 32-bit range", nul("2147483648") + payload, 11},
        {"the largest signed 32-bit number", nul("2147483647") + payload, 11},
        {"eleven characters", nul("00000000005") + payload, 12},
        {"no terminator in sight", std::string(40, '1') + nul("") + payload, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawLink link;
        const std::string stream = c.wire + kNext;
        writeBytes(link.peer.get(), stream);
        // Ends the stream, so that drainWithLibrary runs into its end instead of waiting for more.
        shutdownWrite(link.peer.get());
        std::string message = "old content";
        // The wording of the error is left open here; socketErrorOf itself fails the test if no
        // SocketException comes.
        socketErrorOf([&] { link.lib.receivePlain(message); });
        EXPECT_EQ(message, "");
        std::string rest = drainWithLibrary(link.lib, stream.size());
        // Guards the subtraction below, which is unsigned and would wrap if rest were the longer
        // one.
        ASSERT_LE(rest.size(), stream.size());
        // Whatever is left must be the tail of what was sent; the reader may stop early but must
        // not skip bytes.
        EXPECT_EQ(toHex(rest), toHex(stream.substr(stream.size() - rest.size())))
            << "the stream lost bytes out of order";
        EXPECT_LE(stream.size() - rest.size(), c.maxConsumed) << "read past the header";
    }
}

TEST(PlainFramesTest, AHugeClaimedLengthIsRefusedWithoutAllocatingIt) {
    RawLink link;
    // The peak doesn't fall when memory is freed, so a buffer that raised it still counts after
    // receivePlain has returned.
    long before = peakResidentKiB();
    writeBytes(link.peer.get(), nul("2147483647"));
    link.peer.reset();
    std::string message;
    socketErrorOf([&] { link.lib.receivePlain(message); });
    long growth = peakResidentKiB() - before;
    // The bound is 32 MiB, against the almost 2 GiB that the header claims.
    EXPECT_LT(growth, 32 * 1024) << "peak memory grew by " << growth << " KiB";
}

// With a limit, a header is refused at the digit that takes it past the
// limit: the reader waits neither for the terminator nor for the payload.
TEST(PlainFramesTest, AHeaderAboveTheCallersLimitIsRefusedBeforeItsTerminator) {
    struct Case {
        const char* what;
        std::string wire;
        bool accepted;
        std::size_t consumed;  // bytes of the stream gone after the call
    };
    const std::string fits = mixedBytes(1024, 9);
    // The value grows digit by digit against a limit of 1024. "9999" is still 999 after three
    // digits and too large at the fourth, so 4 bytes are gone. "0002000" reaches 200 at its sixth
    // character and 2000 at the seventh, so 7 are gone.
    const std::vector<Case> cases = {
        {"exactly the limit", nul("1024") + fits, true, 5 + 1024},
        {"one above the limit, no terminator sent", "1025", false, 4},
        {"far above, refused at its fourth digit", "9999", false, 4},
        {"above with leading zeros", "0002000", false, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawLink link;
        writeBytes(link.peer.get(), c.wire + kNext);
        // The peer stays open: a reader that waits for more fails the case.
        limitReceiveWaits(link.lib.getSocket(), 5s);
        std::string message;
        if (c.accepted) {
            link.lib.receivePlain(message, TCPSocket::kMaxPublicKeyMessage);
            EXPECT_EQ(message, fits);
        } else {
            EXPECT_EQ(socketErrorOf([&] { link.lib.receivePlain(message, TCPSocket::kMaxPublicKeyMessage); }),
                      "TCP: Frame too long.");
        }
        // Asks for exactly the bytes that should be left, because the open peer never ends the
        // stream. If the reader took too many, the receive limit set above cuts the wait short and
        // the comparison fails.
        const std::string rest = drainWithLibrary(link.lib, c.wire.size() + kNext.size() - c.consumed);
        EXPECT_EQ(rest, (c.wire + kNext).substr(c.consumed));
    }
}
