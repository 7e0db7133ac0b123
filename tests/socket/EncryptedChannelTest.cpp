// SPDX-License-Identifier: MIT
// Encrypted frames after a complete key exchange: the length block and the
// body on the wire, messages of every size in both directions, and the
// frames a receiver must refuse without losing the caller's string.
#include <sys/socket.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "BytePatterns.h"
#include "FrameDecoder.h"
#include "LoopbackPeer.h"
#include "PeerCrypto.h"
#include "SocketCiphers.h"
#include "WritePipeline.h"

using namespace sockettest;
using securesocket::FrameDecoder;
using securesocket::kDirectFrameLimit;
using securesocket::kLargeChunksFrom;

namespace {

// Where the receiver's pieces of a body end: its first piece, and the first
// whole chunk after it.
constexpr std::size_t kFirstPiece = FrameDecoder::kFirstPiece;
constexpr std::size_t kChunkEnd = FrameDecoder::kFirstPiece + FrameDecoder::kChunk;

const std::string kServerKey = fromHex("2b7e151628aed2a6abf7158809cf4f3c");
const std::string kServerIV = fromHex("000102030405060708090a0b0c0d0e0f");
const std::string kClientKey = fromHex("603deb1015ca71be2b73aef0857d7781");
const std::string kClientIV = fromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");

std::size_t bodyLength(std::size_t messageLength) { return 16 * (messageLength / 16 + 1); }

struct Channel : SecureLink {
    Channel() : SecureLink(kServerKey, kServerIV, kClientKey, kClientIV) {}
    // Raw bytes that the client end reads as if the server end had sent them.
    void injectToClient(const std::string& bytes) { writeBytes(server.getSocket(), bytes); }
    void endServerOutput() { ::shutdown(server.getSocket(), SHUT_WR); }
};

// The frame the server end writes for message, read off the client's
// descriptor without the library.
std::string frameOnTheWire(Channel& link, const std::string& message) {
    auto sending = std::async(std::launch::async, [&] { link.server.send(message); });
    std::string frame = readBytes(link.client.getSocket(), 16 + bodyLength(message.size()), 20s);
    sending.get();
    return frame;
}

// The first variant of frame, flipping one byte from position `from` on,
// whose body no longer decrypts.
std::string withBrokenPadding(const std::string& frame, std::size_t from) {
    for (std::size_t at = from; at < frame.size(); ++at) {
        std::string broken = frame;
        broken[at] = static_cast<char>(broken[at] ^ 0x01);
        try {
            cbcDecrypt(kServerKey, kServerIV, broken.substr(16));
        } catch (const std::exception&) {
            return broken;
        }
    }
    throw std::logic_error("no flip breaks the padding");
}

// Sixteen bytes that do not decrypt under the server's key.
std::string undecryptableBlock() {
    for (int seed = 0;; ++seed) {
        std::string block = mixedBytes(16, static_cast<unsigned>(seed) * 31 + 5);
        try {
            cbcDecrypt(kServerKey, kServerIV, block);
        } catch (const std::exception&) {
            return block;
        }
    }
}

std::string lengthBlock(const std::string& text) { return cbcEncrypt(kServerKey, kServerIV, text); }

}  // namespace

TEST(EncryptedChannelTest, FrameIsALengthBlockThenTheBody) {
    Channel link;
    // Around the sizes where a sender or receiver changes its strategy: the
    // receiver's chunks, the sender's one-write limit, several-megabyte
    // bodies, and the size from which the sender's chunks grow.
    for (std::size_t size : {std::size_t{0},           std::size_t{1},         std::size_t{15},
                             std::size_t{16},          std::size_t{17},        std::size_t{31},
                             std::size_t{32},          std::size_t{1000},      kFirstPiece,
                             std::size_t{65536},       kChunkEnd - 1,          kChunkEnd,
                             std::size_t{1000000},     kDirectFrameLimit - 17, kDirectFrameLimit - 16,
                             kDirectFrameLimit,        kDirectFrameLimit + 1,  3 * kDirectFrameLimit - 17,
                             kLargeChunksFrom - 17,    kLargeChunksFrom - 16,  kLargeChunksFrom,
                             kLargeChunksFrom + 222787}) {
        SCOPED_TRACE("message of " + std::to_string(size) + " bytes");
        const std::string message = mixedBytes(size, static_cast<unsigned>(size));
        std::string frame = frameOnTheWire(link, message);
        ASSERT_EQ(frame.size(), 16 + bodyLength(size));
        EXPECT_EQ(cbcDecrypt(kServerKey, kServerIV, frame.substr(0, 16)), std::to_string(bodyLength(size)));
        EXPECT_TRUE(cbcDecrypt(kServerKey, kServerIV, frame.substr(16)) == message);
    }
}

TEST(EncryptedChannelTest, EqualMessagesGiveEqualFramesAndEqualLengthsEqualLengthBlocks) {
    Channel link;
    std::string first = frameOnTheWire(link, "same message");
    std::string second = frameOnTheWire(link, "same message");
    EXPECT_EQ(toHex(first), toHex(second));
    std::string other = frameOnTheWire(link, "other messag");
    EXPECT_EQ(toHex(other.substr(0, 16)), toHex(first.substr(0, 16)));
    EXPECT_NE(other.substr(16), first.substr(16));
}

TEST(EncryptedChannelTest, MessagesOfEverySizeCrossInBothDirections) {
    Channel link;
    const std::vector<std::string> messages = {
        "",
        "a",
        std::string(1, '\0'),
        std::string("zero\0bytes\0inside\0", 18),
        mixedBytes(15),
        mixedBytes(16),
        mixedBytes(4096, 1),
        mixedBytes(kChunkEnd, 3),
        mixedBytes(kChunkEnd + 16, 4),
        mixedBytes(1000000, 2),
        mixedBytes(kDirectFrameLimit, 5),
        mixedBytes(5000003, 6),
    };
    for (const std::string& message : messages) {
        SCOPED_TRACE("message of " + std::to_string(message.size()) + " bytes");
        std::string atServer = receiveWhileSending(link.client, link.server, message);
        EXPECT_EQ(atServer.size(), message.size());
        EXPECT_TRUE(atServer == message);
        std::string atClient = receiveWhileSending(link.server, link.client, message);
        EXPECT_TRUE(atClient == message);
    }
}

TEST(EncryptedChannelTest, FrameArrivingByteByByteIsReceivedWhole) {
    Channel link;
    const std::string message = "delivered one byte at a time, across blocks";
    auto sending = std::async(std::launch::async, [&] {
        writeByteByByte(link.server.getSocket(), encryptedFrame(kServerKey, kServerIV, message));
    });
    std::string received;
    link.client.receive(received);
    sending.get();
    EXPECT_EQ(received, message);
}

// Frames built by the tests' own cipher, apart from the library's, around the
// receiver's chunks and beyond its up-front capacity: both receive and
// receiveAndCount read them back.
TEST(EncryptedChannelTest, IndependentlyBuiltFramesAreReceivedAtEverySize) {
    Channel link;
    for (std::size_t size : {std::size_t{0}, std::size_t{15}, std::size_t{16}, kFirstPiece - 16, kFirstPiece,
                             kChunkEnd - 17, kChunkEnd - 16, kChunkEnd, kDirectFrameLimit,
                             3 * kDirectFrameLimit - 17, FrameDecoder::kUpFrontCapacity}) {
        SCOPED_TRACE("message of " + std::to_string(size) + " bytes");
        const std::string message = mixedBytes(size, 3);
        const std::string frame = encryptedFrame(kServerKey, kServerIV, message);
        auto sending = std::async(std::launch::async, [&] {
            writeBytes(link.server.getSocket(), frame);
            writeBytes(link.server.getSocket(), frame);
        });
        std::string received;
        link.client.receive(received);
        EXPECT_EQ(received.size(), size);
        EXPECT_TRUE(received == message);
        EXPECT_EQ(link.client.receiveAndCount(), size);
        sending.get();
    }
}

TEST(EncryptedChannelTest, ReceiveAndCountReturnsTheLengthAndKeepsTheStreamInStep) {
    Channel link;
    // Bodies that end exactly on, one block after, and two blocks after a
    // chunk boundary, where the block before the last lies in another piece.
    for (std::size_t size :
         {std::size_t{0}, std::size_t{5}, std::size_t{16}, kFirstPiece - 16, kFirstPiece, kChunkEnd - 16,
          kChunkEnd, kChunkEnd + 16, std::size_t{1000000}, 3 * kDirectFrameLimit - 17}) {
        SCOPED_TRACE(size);
        auto sending = std::async(std::launch::async, [&] {
            link.client.send(mixedBytes(size));
            link.client.send("next");
        });
        EXPECT_EQ(link.server.receiveAndCount(), size);
        std::string next;
        link.server.receive(next);
        EXPECT_EQ(next, "next");
        sending.get();
    }
}

// Frames a conforming sender never writes. Each must end receive and
// receiveAndCount with a SocketException and leave the caller's string alone.
TEST(EncryptedChannelTest, UnusableFramesAreRefused) {
    const std::string sixteen = encryptedFrame(kServerKey, kServerIV, "exactly16bytes!!");
    std::string paddingFlipped = sixteen;
    paddingFlipped[16 + 15] =
        static_cast<char>(paddingFlipped[16 + 15] ^ 0x80);  // last pad byte becomes 0x90
    const std::string validBody = sixteen.substr(16);
    // A body of one chunk and a block: its padding block alone after the first chunk.
    std::string acrossBoundary = encryptedFrame(kServerKey, kServerIV, mixedBytes(kChunkEnd));
    acrossBoundary[acrossBoundary.size() - 17] =
        static_cast<char>(acrossBoundary[acrossBoundary.size() - 17] ^ 0x80);
    // A count that cannot be used is refused from the length block alone: the
    // peer then sends nothing more and keeps the connection open, so a
    // receiver that waits for a body instead would hang (bounded here).
    enum Ending { kStreamEnds, kStreamStaysOpen };
    struct Case {
        const char* what;
        std::string wire;
        Ending ending;
        std::string message;  // empty: any text
    };
    const std::vector<Case> cases = {
        {"padding byte out of range", paddingFlipped, kStreamEnds, ""},
        {"flipped byte in the last block",
         withBrokenPadding(
             encryptedFrame(kServerKey, kServerIV, "a message of a few blocks, 45 bytes in all"), 16 + 32),
         kStreamEnds, ""},
        {"padding broken behind a chunk boundary", acrossBoundary, kStreamEnds, ""},
        {"length block does not decrypt", undecryptableBlock(), kStreamStaysOpen, ""},
        {"length not a multiple of 16", lengthBlock("17"), kStreamStaysOpen, ""},
        {"length zero", lengthBlock("0"), kStreamStaysOpen, ""},
        {"negative length", lengthBlock("-32"), kStreamStaysOpen, ""},
        {"length that is no number", lengthBlock("sixteen"), kStreamStaysOpen, ""},
        {"length wrapping to 32 in 32 bits", lengthBlock("4294967328"), kStreamStaysOpen, ""},
        {"length wrapping to 32, body present", lengthBlock("4294967328") + validBody, kStreamEnds, ""},
        {"length above the signed 32-bit range", lengthBlock("2147483648"), kStreamStaysOpen, ""},
        {"length above the protocol limit", lengthBlock(std::to_string(TCPSocket::kMaxBodyLength + 16)),
         kStreamStaysOpen, ""},
        {"body cut short", lengthBlock("32") + mixedBytes(20), kStreamEnds,
         "TCP: Could not read from socket."},
        {"length block cut short", lengthBlock("16").substr(0, 10), kStreamEnds,
         "TCP: Could not read from socket."},
        {"nothing at all", "", kStreamEnds, "TCP: Could not read from socket."},
    };
    struct Receiver {
        const char* name;
        std::function<void(TCPSocket&, std::string&)> receive;
    };
    const std::vector<Receiver> receivers = {
        {"receive", [](TCPSocket& socket, std::string& out) { socket.receive(out); }},
        {"receiveAndCount", [](TCPSocket& socket, std::string&) { socket.receiveAndCount(); }},
    };
    for (const Receiver& receiver : receivers) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(receiver.name) + ": " + c.what);
            Channel link;
            auto sending = std::async(std::launch::async, [&] {
                try {
                    link.injectToClient(c.wire);
                    if (c.ending == kStreamEnds) link.endServerOutput();
                } catch (const std::exception&) {
                    // the receiver gave up before taking everything
                }
            });
            std::string kept = "the caller's content";
            auto receiving = std::async(std::launch::async, [&] {
                return socketErrorOf([&] { receiver.receive(link.client, kept); });
            });
            if (receiving.wait_for(5s) != std::future_status::ready) {
                ADD_FAILURE() << "still waiting for a body after a length block it cannot use";
                ::shutdown(link.client.getSocket(), SHUT_RDWR);
            }
            std::string message = receiving.get();
            link.client.close();  // a sender still writing now fails instead of waiting
            sending.get();
            if (!c.message.empty()) {
                EXPECT_EQ(message, c.message);
            }
            EXPECT_EQ(kept, "the caller's content");
        }
    }
}

// A peer may claim a body of up to 2 GB; memory is spent only on bytes that
// actually arrive, so a claim followed by 1 MB and a close costs about 1 MB.
TEST(EncryptedChannelTest, HugeClaimedBodyCostsOnlyWhatArrives) {
    for (bool count : {false, true}) {
        SCOPED_TRACE(count ? "receiveAndCount" : "receive");
        Channel link;
        long before = peakResidentKiB();
        auto sending = std::async(std::launch::async, [&] {
            link.injectToClient(lengthBlock(std::to_string(TCPSocket::kMaxBodyLength)) + mixedBytes(1000000));
            link.endServerOutput();
        });
        std::string kept = "kept";
        auto receiving = std::async(std::launch::async, [&] {
            return socketErrorOf([&] {
                if (count)
                    link.client.receiveAndCount();
                else
                    link.client.receive(kept);
            });
        });
        ASSERT_EQ(receiving.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(receiving.get(), "TCP: Could not read from socket.");
        sending.get();
        long growth = peakResidentKiB() - before;
        EXPECT_LT(growth, 64 * 1024) << "peak memory grew by " << growth << " KiB";
        EXPECT_EQ(kept, "kept");
    }
}

TEST(EncryptedChannelTest, SendToAPeerThatResetFails) {
    for (std::size_t size : {5u, 4000000u}) {
        SCOPED_TRACE(size);
        Channel link;
        resetOnClose(link.client.getSocket());
        link.client.close();
        ASSERT_TRUE(waitReadable(link.server.getSocket(), 5s));
        const std::string message = mixedBytes(size);
        EXPECT_EQ(firstSocketErrorOf([&] { link.server.send(message); }, 20),
                  "TCP: Could not write to socket.");
    }
}

TEST(EncryptedChannelTest, SendFailsWhenThePeerResetsPartWay) {
    Channel link;
    const std::string message = mixedBytes(8000000);
    auto sending =
        std::async(std::launch::async, [&] { return socketErrorOf([&] { link.server.send(message); }); });
    std::string start = readBytes(link.client.getSocket(), 100000);
    ASSERT_EQ(start.size(), 100000u);
    resetOnClose(link.client.getSocket());
    link.client.close();
    ASSERT_EQ(sending.wait_for(20s), std::future_status::ready) << "send hangs after the peer went away";
    EXPECT_EQ(sending.get(), "TCP: Could not write to socket.");
}

TEST(EncryptedChannelTest, AesOperationsUseTheSendAndTheReceiveKey) {
    Channel link;
    for (const std::string& message :
         {std::string(), std::string("hello"), mixedBytes(16), mixedBytes(1000)}) {
        SCOPED_TRACE(message.size());
        std::string ciphertext = testsupport::aesEncrypt(link.server, message);
        EXPECT_EQ(toHex(ciphertext), toHex(cbcEncrypt(kServerKey, kServerIV, message)));
        EXPECT_EQ(testsupport::aesDecrypt(link.client, ciphertext), message);
    }
    struct Case {
        const char* what;
        std::string ciphertext;
    };
    std::string badPadding = cbcEncrypt(kServerKey, kServerIV, "exactly16bytes!!");
    badPadding[15] = static_cast<char>(badPadding[15] ^ 0x80);
    const std::vector<Case> cases = {
        {"empty", ""},
        {"15 bytes", mixedBytes(15)},
        {"17 bytes", mixedBytes(17)},
        {"bad padding", badPadding},
        {"under another key", cbcEncrypt(kClientKey, kClientIV, "exactly16bytes!!")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.ciphertext.size() == 32) {
            // Precondition: the last block really fails the padding check.
            EXPECT_ANY_THROW(cbcDecrypt(kServerKey, kServerIV, c.ciphertext));
        }
        socketErrorOf([&] { testsupport::aesDecrypt(link.client, c.ciphertext); });
    }
}

// Keys still zero are never used: send needs the sending half of the mark
// (the own session key sent, or given with adoptKeys), receive and
// receiveAndCount need both halves. A refused call writes nothing and reads
// nothing.
TEST(EncryptedChannelTest, SendAndReceiveBeforeTheKeyExchangeAreRefused) {
    const std::string kRefused = "TCP: No key exchange on this connection";
    const unsigned char key[TCPSocket::kSessionKeySize] = {1};
    struct Case {
        const char* what;
        std::function<void(TCPSocket&)> prepare;
        bool sends;
        bool receives;
    };
    const std::vector<Case> cases = {
        {"nothing set", [](TCPSocket&) {}, false, false},
        {"keys adopted", [](TCPSocket& s) { adoptPair(s, serverKeys(), kServerKey, kServerIV); }, true,
         false},
        {"peer's session key taken", [&](TCPSocket& s) { s.adoptPeerSessionKey(key, key, ""); }, false,
         false},
        {"own session key noted as sent", [](TCPSocket& s) { s.noteSessionKeySent(); }, false, false},
        {"both halves",
         [&](TCPSocket& s) {
             s.noteSessionKeySent();
             s.adoptPeerSessionKey(key, key, "");
         },
         true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawLink link;
        c.prepare(link.lib);
        EXPECT_EQ(link.lib.keysExchanged(), c.sends && c.receives);
        if (c.sends) {
            link.lib.send("secret password 123");
            EXPECT_EQ(readBytes(link.peer.get(), 48).size(), 48u);
        } else {
            EXPECT_EQ(socketErrorOf([&] { link.lib.send("secret password 123"); }), kRefused);
        }
        // A whole frame waits, so a receive that is let through returns.
        writeBytes(link.peer.get(),
                   encryptedFrame(std::string(reinterpret_cast<const char*>(key), 16),
                                  std::string(reinterpret_cast<const char*>(key), 16), "hi"));
        std::string kept = "kept";
        if (c.receives) {
            link.lib.receive(kept);
            EXPECT_EQ(kept, "hi");
        } else {
            EXPECT_EQ(socketErrorOf([&] { link.lib.receive(kept); }), kRefused);
            EXPECT_EQ(socketErrorOf([&] { link.lib.receiveAndCount(); }), kRefused);
            EXPECT_EQ(kept, "kept");
        }
        link.lib.close();
        if (!c.sends) {
            EXPECT_EQ(readToEnd(link.peer.get()), "") << "bytes went out before the exchange";
        }
    }
}

// receive tells its caller the body length once the length block is in and
// before a byte of the body is read; a refusal there leaves the body unread.
TEST(EncryptedChannelTest, TheBodyLengthIsToldBeforeTheBodyIsRead) {
    Channel link;
    const std::string message = mixedBytes(100);
    const std::string frame = encryptedFrame(kServerKey, kServerIV, message);
    link.injectToClient(frame.substr(0, 16));
    std::size_t told = 0;
    std::string kept = "kept";
    EXPECT_EQ(socketErrorOf([&] {
                  link.client.receive(kept, [&](std::size_t bodyLength) {
                      told = bodyLength;
                      throw SocketException("refused");
                  });
              }),
              "refused");
    EXPECT_EQ(told, bodyLength(message.size()));
    EXPECT_EQ(kept, "kept");
    link.injectToClient(frame.substr(16));
    EXPECT_EQ(toHex(readBytes(link.client.getSocket(), frame.size() - 16)), toHex(frame.substr(16)))
        << "the body was read after the refusal";

    link.injectToClient(frame);
    told = 0;
    link.client.receive(kept, [&](std::size_t bodyLength) { told = bodyLength; });
    EXPECT_EQ(told, bodyLength(message.size()));
    EXPECT_TRUE(kept == message);
}
