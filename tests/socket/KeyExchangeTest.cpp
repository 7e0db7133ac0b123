// SPDX-License-Identifier: MIT
// The key exchange: the public-key message, the 128-byte session-key blocks,
// what a peer can send that must fail the exchange, and two library ends
// completing it against each other.
#include <cryptopp/osrng.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackPeer.h"
#include "PeerCrypto.h"
#include "SocketCiphers.h"

using namespace sockettest;

namespace {

// Each decodes to 16 bytes, so key, blank and IV together make the 33-byte plaintext that the
// session-key tests expect inside a block. The two values differ, which lets a test notice if they
// are swapped.
const std::string kKey = fromHex("2b7e151628aed2a6abf7158809cf4f3c");
const std::string kIV = fromHex("000102030405060708090a0b0c0d0e0f");

CryptoPP::Integer modulusOf(TCPSocket& socket) { return socket.getPublicKey()->GetModulus(); }

// An odd number of the given bit length: enough for the level-1 check of a
// public key, which looks only at its parity and size.
CryptoPP::Integer oddModulusOfBits(unsigned bits) {
    // The power of two sets the top bit and so fixes the length, and the small odd addend sets the
    // lowest bit without carrying upwards. For 512 bits the result is 2^511 + 12345, which is odd
    // and still 512 bits long.
    return CryptoPP::Integer::Power2(bits - 1) + CryptoPP::Integer(12345);
}

// A library end that has received the test peer's valid public key.
struct PeerKeyedLink : RawLink {
    PeerKeyedLink(const std::string& key = kKey, const std::string& iv = kIV) {
        adoptPair(lib, serverKeys(), key, iv);
        // The whole frame is written before the library end starts to read, so one thread can play
        // both sides.
        writeBytes(peer.get(), plainFrame(publicKeyMessage(peerKeyPair().GetModulus(), 17)));
        // A gtest ASSERT returns from its function, which a constructor does not permit, so a
        // refused key is reported by throwing. The test body then never runs on a half-prepared
        // link.
        if (!lib.receivePublicKey()) throw std::runtime_error("the peer's valid key was refused");
    }
};

}  // namespace

TEST(KeyExchangeTest, PublicKeyMessageIsTheModulusAndTheExponentInDecimal) {
    RawLink link;
    adoptPair(link.lib, serverKeys(), kKey, kIV);
    ASSERT_TRUE(link.lib.sendPublicKey());
    // Closing ends the stream. Without it readToEnd would have no end to find, and a stray byte
    // after the frame could not be ruled out.
    link.lib.close();
    std::string stream = readToEnd(link.peer.get());

    // A plain frame is the payload length in decimal, a zero byte, then the payload. Only the
    // first zero byte is the terminator, so everything after it is compared with the announced
    // length.
    std::size_t terminator = stream.find('\0');
    ASSERT_NE(terminator, std::string::npos);
    std::string payload = stream.substr(terminator + 1);
    EXPECT_EQ(stream.substr(0, terminator), std::to_string(payload.size()))
        << "one plain frame and nothing after it";
    // A 1024-bit modulus lies between 2^1023 and 2^1024 and so has 308 or 309 decimal digits. The
    // five characters of ". 17." bring that to 313 or 314.
    EXPECT_TRUE(payload.size() == 313 || payload.size() == 314) << payload.size();
    EXPECT_EQ(std::count(payload.begin(), payload.end(), ' '), 1);
    EXPECT_EQ(std::count(payload.begin(), payload.end(), '.'), 2);
    // This must stop the test, because size() - 4 would wrap round on a shorter payload and substr
    // would throw.
    ASSERT_GE(payload.size(), 4u);
    EXPECT_EQ(payload.substr(payload.size() - 4), " 17.");
    EXPECT_EQ(payload, decimal(modulusOf(serverKeys())) + ". 17.");
    EXPECT_NE(payload[0], '0');
}

TEST(KeyExchangeTest, ValidPeerKeyIsTakenAndTheDeadlineIsClearedAfterwards) {
    RawLink link;
    adoptPair(link.lib, serverKeys(), kKey, kIV);
    auto receiving = std::async(std::launch::async, [&] { return link.lib.receivePublicKey(); });
    // The pause gives the receiver time to be waiting already when the frame arrives. The result
    // does not depend on it: a frame that came first would simply be read from the socket buffer.
    std::this_thread::sleep_for(50ms);
    writeBytes(link.peer.get(), plainFrame(publicKeyMessage(peerKeyPair().GetModulus(), 17)));
    ASSERT_EQ(receiving.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(receiving.get());
    // The step puts its own time limit on the read, and this socket had none before. A limit left
    // behind would cut off later reads that have nothing to do with the exchange.
    EXPECT_EQ(link.lib.getReadDeadline(), TCPSocket::kNoDeadline);
}

// Waits out the step's 10-second bound: that wait is the point. Each byte
// comes well within it, the frame as a whole does not.
TEST(KeyExchangeTest, PublicKeyDrippedPastTheBoundOfItsStepIsRefusedAtTheBound) {
    RawLink link;
    adoptPair(link.lib, serverKeys(), kKey, kIV);
    const std::string frame = plainFrame(publicKeyMessage(peerKeyPair().GetModulus(), 17));
    std::atomic<bool> done{false};
    std::thread dripping([&] {
        // The loop stops before the last byte, so the frame is never complete. At two bytes a
        // second about 20 of its roughly 318 bytes are out when the bound is reached, which means
        // a limit that restarted with each byte would never expire here.
        for (std::size_t i = 0; i + 1 < frame.size() && !done; ++i) {
            if (!sendAll(link.peer.get(), frame.substr(i, 1))) return;
            std::this_thread::sleep_for(500ms);
        }
    });
    const auto started = std::chrono::steady_clock::now();
    // The checks up to the join are EXPECTs: an ASSERT would return early and destroy a thread
    // that is still joinable, which terminates the program.
    EXPECT_FALSE(link.lib.receivePublicKey());
    const auto took = std::chrono::steady_clock::now() - started;
    // Set before the join, or the join would wait for the rest of the drip, more than two minutes.
    done = true;
    dripping.join();
    EXPECT_GE(took, 10s - 100ms);
    EXPECT_LE(took, 10s + bounded(2s));
    EXPECT_EQ(link.lib.getReadDeadline(), TCPSocket::kNoDeadline);
}

// A caller's deadline for the whole exchange is not stretched by the step's
// own bound, and comes back unchanged.
TEST(KeyExchangeTest, EarlierDeadlineOfTheCallerHolds) {
    for (bool sessionKeyStep : {false, true}) {
        SCOPED_TRACE(sessionKeyStep ? "session-key step" : "public-key step");
        RawLink link;
        adoptPair(link.lib, serverKeys(), kKey, kIV);
        // 300 ms is far earlier than the step's own 10 seconds, so it is clear which of the two
        // limits ended the read.
        const auto deadline = std::chrono::steady_clock::now() + 300ms;
        link.lib.setReadDeadline(deadline);
        const auto started = std::chrono::steady_clock::now();
        // The peer stays open and silent, so only the deadline can end the wait. The two steps
        // report it differently: the session-key step throws, the public-key step returns false.
        if (sessionKeyStep)
            EXPECT_EQ(socketErrorOf([&] { link.lib.receiveSessionKey(); }),
                      "TCP: Could not read from socket.");
        else
            EXPECT_FALSE(link.lib.receivePublicKey());
        EXPECT_LE(std::chrono::steady_clock::now() - started, bounded(3s));
        EXPECT_EQ(link.lib.getReadDeadline(), deadline);
    }
}

TEST(KeyExchangeTest, PublicKeyArrivingByteByByteIsTaken) {
    RawLink link;
    adoptPair(link.lib, serverKeys(), kKey, kIV);
    // The bytes are paced from a second thread while this one reads, so the receiver has to put
    // both the length header and the payload together from partial reads.
    auto sending = std::async(std::launch::async, [&] {
        writeByteByByte(link.peer.get(), plainFrame(publicKeyMessage(peerKeyPair().GetModulus(), 17)), 100us);
    });
    EXPECT_TRUE(link.lib.receivePublicKey());
    // get() waits for the sender and rethrows whatever it threw.
    sending.get();
}

TEST(KeyExchangeTest, BadPublicKeysAreRefused) {
    const CryptoPP::Integer n = peerKeyPair().GetModulus();
    struct Case {
        const char* what;
        std::string wire;
    };
    // Since n is odd, n + 1 is even, while n + 2 is odd and can be refused only for exceeding the
    // modulus. The explicit lengths 6 and 4 keep the zero bytes inside the literals, which would
    // otherwise end the strings there. The last two cases carry a valid message behind a bad
    // header, so the header alone must refuse them.
    const std::vector<Case> cases = {
        {"even modulus", plainFrame(publicKeyMessage(n + 1, 17))},
        {"exponent 1", plainFrame(publicKeyMessage(n, 1))},
        {"even exponent", plainFrame(publicKeyMessage(n, 16))},
        {"exponent above the modulus", plainFrame(publicKeyMessage(n, n + 2))},
        {"negative modulus", plainFrame("-" + publicKeyMessage(n, 17))},
        {"zero modulus", plainFrame("0. 17.")},
        {"only one number", plainFrame(decimal(n) + ".")},
        {"no number", plainFrame("no numbers in here")},
        {"empty message", plainFrame("")},
        {"binary garbage", plainFrame(std::string("\xff\x00\x80 \x01.", 6))},
        {"malformed frame header", std::string("abc\0", 4) + publicKeyMessage(n, 17)},
        {"frame above the limit", "70000" + std::string(1, '\0') + publicKeyMessage(n, 17)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RawLink link;
        adoptPair(link.lib, serverKeys(), kKey, kIV);
        writeBytes(link.peer.get(), c.wire);
        // Ending the stream keeps a receiver that still expects bytes from sitting out its
        // 10-second limit.
        shutdownWrite(link.peer.get());
        // Starts as true so that a call which throws cannot look like a refusal.
        bool accepted = true;
        try {
            accepted = link.lib.receivePublicKey();
        } catch (...) {
            ADD_FAILURE() << "receivePublicKey threw instead of returning false";
        }
        EXPECT_FALSE(accepted);
    }
}

TEST(KeyExchangeTest, PeerClosingInsteadOfSendingFailsWithoutWaiting) {
    RawLink link;
    adoptPair(link.lib, serverKeys(), kKey, kIV);
    link.peer.reset();
    // Running the call on its own thread lets wait_for tell a prompt failure from a time-out.
    // Should the ASSERT return early, the future's destructor still waits for the thread, and it
    // runs before link is destroyed.
    auto receiving = std::async(std::launch::async, [&] { return link.lib.receivePublicKey(); });
    // Far below the 10 s time-out: a closed connection is seen at once.
    ASSERT_EQ(receiving.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(receiving.get());
}

TEST(KeyExchangeTest, SendPublicKeyReportsAFailedWriteAsFalse) {
    RawLink link;
    adoptPair(link.lib, serverKeys(), kKey, kIV);
    resetConnection(link.peer);
    // The reset makes the socket readable, so this waits until it has reached the library end;
    // writing earlier could still succeed.
    ASSERT_TRUE(waitReadable(link.lib.getSocket(), 5s));
    bool sent = true;
    // A write can be accepted by the kernel before the error shows, so up to 20 are tried,
    // stopping at the first one reported as failed.
    for (int attempt = 0; attempt < 20 && sent; ++attempt) sent = link.lib.sendPublicKey();
    EXPECT_FALSE(sent);
}

TEST(KeyExchangeTest, SessionKeyBlockIs128BytesOfOaepAndNothingElse) {
    PeerKeyedLink link;
    link.lib.sendSessionKey();
    // The second block, made from the same key and IV, shows that neither is changed by sending
    // and that the encryption is randomised.
    link.lib.sendSessionKey();
    link.lib.close();
    // Blocks carry no length header, unlike the public-key message, so the receiver relies on the
    // exact size of 128 bytes.
    std::string stream = readToEnd(link.peer.get());
    ASSERT_EQ(stream.size(), 256u) << "two blocks of 128 bytes, nothing before, between or after";
    std::string first = stream.substr(0, 128), second = stream.substr(128);
    EXPECT_NE(first, second) << "OAEP draws a fresh seed for every block";
    const std::string expected = kKey + " " + kIV;
    EXPECT_EQ(toHex(oaepDecrypt(peerKeyPair(), first)), toHex(expected));
    EXPECT_EQ(toHex(oaepDecrypt(peerKeyPair(), second)), toHex(expected));
}

TEST(KeyExchangeTest, PeerKeyOfAnotherSizeFailsBeforeAnyByteIsSent) {
    // 1023 and 1025 sit on either side of the accepted size. A 1023-bit modulus still fills 128
    // bytes, so comparing byte counts alone would let it through.
    for (unsigned bits : {512u, 1023u, 1025u, 2048u}) {
        SCOPED_TRACE(std::to_string(bits) + "-bit modulus");
        RawLink link;
        adoptPair(link.lib, serverKeys(), kKey, kIV);
        writeBytes(link.peer.get(), plainFrame(publicKeyMessage(oddModulusOfBits(bits), 17)));
        EXPECT_FALSE(link.lib.receivePublicKey()) << "refused on arrival, though it passes the level-1 check";
        // A refused key must not stay behind as the peer's key: even when the caller carries on
        // after the refusal, nothing may reach the wire.
        socketErrorOf([&] { link.lib.sendSessionKey(); });
        link.lib.close();
        EXPECT_EQ(readToEnd(link.peer.get()).size(), 0u);
    }
}

TEST(KeyExchangeTest, BlocksThatCannotCarryASessionKeyAreRefused) {
    const CryptoPP::RSAFunction& ownKey = *serverKeys().getPublicKey();
    const CryptoPP::Integer n = ownKey.GetModulus();
    CryptoPP::AutoSeededRandomPool rng;
    std::string garbage(128, '\0');
    rng.GenerateBlock(reinterpret_cast<CryptoPP::byte*>(&garbage[1]),
                      127);  // first byte 0: below the modulus

    TCPSocket other;
    other.generateKeyPair();
    struct Case {
        const char* what;
        std::string block;
    };
    // The modulus and the all-ones block are not below the modulus, so they are no valid RSA input
    // at all. The short plaintext holds 32 bytes, the key, the blank and 15 bytes of the IV, where
    // 33 are needed; it and the empty one decrypt properly and must fail on their length.
    const std::vector<Case> cases = {
        {"random bytes below the modulus", garbage},
        {"all zero", std::string(128, '\0')},
        {"the modulus itself", bigEndian(n, 128)},
        {"all ones, above the modulus", std::string(128, '\xff')},
        {"one byte short of a session key", oaepEncrypt(ownKey, (kKey + " " + kIV).substr(0, 32))},
        {"an empty plaintext", oaepEncrypt(ownKey, "")},
        {"made for another key pair", oaepEncrypt(*other.getPublicKey(), kKey + " " + kIV)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each block has its full length, so a refusal cannot come from a short read.
        ASSERT_EQ(c.block.size(), 128u);
        RawLink link;
        adoptPair(link.lib, serverKeys(), kKey, kIV);
        writeBytes(link.peer.get(), c.block);
        shutdownWrite(link.peer.get());
        // The error texts are not compared, since the cases can fail at different stages.
        socketErrorOf([&] { link.lib.receiveSessionKey(); });
    }
}

TEST(KeyExchangeTest, SessionKeyStepsWithoutKeysFailCleanly) {
    {
        RawLink link;  // no peer key received yet
        adoptPair(link.lib, serverKeys(), kKey, kIV);
        socketErrorOf([&] { link.lib.sendSessionKey(); });
        link.lib.close();
        EXPECT_EQ(readToEnd(link.peer.get()), "");
    }
    {
        RawLink link;  // no key pair of its own
        // The block itself is well formed, which leaves the missing private key as the reason for
        // the failure.
        writeBytes(link.peer.get(), oaepEncrypt(*serverKeys().getPublicKey(), kKey + " " + kIV));
        socketErrorOf([&] { link.lib.receiveSessionKey(); });
    }
}

TEST(KeyExchangeTest, ShortSessionKeyBlockIsAReadFailure) {
    RawLink link;
    adoptPair(link.lib, serverKeys(), kKey, kIV);
    // The peer closes 28 bytes short of a full block, so the read meets the end of the stream and
    // the partial block is not decrypted.
    writeBytes(link.peer.get(), std::string(100, 'b'));
    link.peer.reset();
    EXPECT_EQ(socketErrorOf([&] { link.lib.receiveSessionKey(); }), "TCP: Could not read from socket.");
}

// The receiver takes key and IV by position; bytes after the 33rd are ignored.
TEST(KeyExchangeTest, SessionKeyIsTakenByPositionWithTheRestIgnored) {
    RawLink link;
    adoptPair(link.lib, serverKeys(), kKey, kIV);
    // Key and IV are full of blanks and zero bytes, and an X stands where the blank separator
    // normally is. Code that searched for a blank or stopped at a zero would cut them wrongly; by
    // position the key is bytes 0 to 15 and the IV bytes 17 to 32.
    const std::string peerKey = fromHex("00200020002000200020002000200020");
    const std::string peerIV = fromHex("20002000200020002000200020002000");
    auto receiving = std::async(std::launch::async, [&] { link.lib.receiveSessionKey(); });
    std::this_thread::sleep_for(50ms);
    writeBytes(link.peer.get(),
               oaepEncrypt(*serverKeys().getPublicKey(), peerKey + "X" + peerIV + "trailing bytes"));
    ASSERT_EQ(receiving.wait_for(10s), std::future_status::ready);
    receiving.get();
    EXPECT_EQ(link.lib.getReadDeadline(), TCPSocket::kNoDeadline);

    // Reading a frame encrypted under the peer's values proves that both were taken correctly, as
    // the library end's own pair is a different one.
    writeBytes(link.peer.get(), encryptedFrame(peerKey, peerIV, "the first frame"));
    std::string message;
    link.lib.receive(message);
    EXPECT_EQ(message, "the first frame");
}

TEST(KeyExchangeTest, TwoLibraryEndsExchangeKeysBothWays) {
    // The ends hold different keys and IVs, so an end that decrypted with its own pair instead of
    // its peer's would fail the reads below.
    const std::string clientKey = fromHex("8899aabbccddeeff0011223344556677");
    const std::string clientIV = fromHex("0f0e0d0c0b0a09080706050403020100");
    LibraryLink link;
    adoptPair(link.server, serverKeys(), kKey, kIV);
    adoptPair(link.client, clientKeys(), clientKey, clientIV);
    ExchangeResult result = runExchange(link.server, link.client);
    ASSERT_TRUE(result.ok()) << "server: " << result.serverError << "; client: " << result.clientError;

    // getSessionKey and getSessionIV stay the sending side's own.
    EXPECT_EQ(sessionKeyOf(link.server), kKey);
    EXPECT_EQ(sessionIVOf(link.server), kIV);
    EXPECT_EQ(sessionKeyOf(link.client), clientKey);
    EXPECT_EQ(sessionIVOf(link.client), clientIV);
    EXPECT_EQ(link.server.getReadDeadline(), TCPSocket::kNoDeadline);
    EXPECT_EQ(link.client.getReadDeadline(), TCPSocket::kNoDeadline);

    // Each end now reads what the other sends.
    EXPECT_EQ(receiveWhileSending(link.server, link.client, "to the client"), "to the client");
    EXPECT_EQ(receiveWhileSending(link.client, link.server, "to the server"), "to the server");
}

// Key and IV are raw bytes: blanks and zero bytes arrive unchanged.
TEST(KeyExchangeTest, SessionKeysWithBlanksAndZeroBytesSurvive) {
    const std::vector<std::pair<std::string, std::string>> keys = {
        {std::string(16, '\0'), std::string(16, '\0')},
        {std::string(16, ' '), std::string(16, ' ')},
        {fromHex("00200020002000200020002000200020"), fromHex("20002000200020002000200020002000")},
        {std::string(16, '\xff'), fromHex("20202020202020200000000000000000")},
    };
    for (const auto& [key, iv] : keys) {
        SCOPED_TRACE(toHex(key) + " / " + toHex(iv));
        // The second pair is the first with key and IV swapped, so each value is tried in both
        // roles.
        SecureLink link(key, iv, iv, key);
        EXPECT_EQ(receiveWhileSending(link.server, link.client, "down"), "down");
        EXPECT_EQ(receiveWhileSending(link.client, link.server, "up"), "up");

        // The bytes on the wire are under exactly these keys.
        link.server.send("check");
        // Read from the raw socket, past the client's own decryption. The first 16 bytes of the
        // frame are skipped; the five bytes of "check" are padded to the one block that follows.
        // It decrypts from the session IV although "down" was sent earlier, so chaining does not
        // run on from one message to the next.
        EXPECT_EQ(cbcDecrypt(key, iv, readBytes(link.client.getSocket(), 32).substr(16)), "check");
    }
}

TEST(KeyExchangeTest, RejectedPeerKeyLeavesTheOtherEndFailingAtTheNextStep) {
    LibraryLink link;
    adoptPair(link.server, serverKeys(), kKey, kIV);
    adoptPair(link.client, clientKeys(), kIV, kKey);
    // The server's key goes across first and is accepted, so the client has finished its first
    // step and its failure below belongs to the next one.
    ASSERT_TRUE(link.server.sendPublicKey());
    ASSERT_TRUE(link.client.receivePublicKey());
    // Instead of the client's key the server gets a bad one and drops the
    // connection; the client, waiting for its session-key block, fails.
    writeBytes(link.client.getSocket(), plainFrame("1. 1."));
    EXPECT_FALSE(link.server.receivePublicKey());
    // The close is what the client notices: its read ends at once instead of running into its time
    // limit.
    link.server.close();
    EXPECT_EQ(socketErrorOf([&] { link.client.receiveSessionKey(); }), "TCP: Could not read from socket.");
}

TEST(KeyExchangeTest, RsaOperationsUseThePeerKeyAndTheOwnPrivateKey) {
    SecureLink link(kKey, kIV, kIV, kKey);
    const std::string plaintext = kKey + " " + kIV;
    // Encryption uses the key the server end received from its peer, so the client's private key
    // must open the result. One ciphertext is opened by the library and the other by the test's
    // own OAEP code, so matching mistakes in the library's two directions would not go unseen.
    std::string first = testsupport::rsaEncrypt(link.server, plaintext);
    std::string second = testsupport::rsaEncrypt(link.server, plaintext);
    EXPECT_EQ(first.size(), 128u);
    EXPECT_NE(first, second);
    EXPECT_EQ(toHex(testsupport::rsaDecrypt(link.client, first)), toHex(plaintext));
    EXPECT_EQ(toHex(oaepDecrypt(*clientKeys().getPrivateKey(), second)), toHex(plaintext));

    // Encrypted for the server's pair, which the client must not be able to open. The all-ones
    // block after it is not below the modulus.
    std::string wrongKey = oaepEncrypt(*serverKeys().getPublicKey(), plaintext);
    socketErrorOf([&] { testsupport::rsaDecrypt(link.client, wrongKey); });
    socketErrorOf([&] { testsupport::rsaDecrypt(link.client, std::string(128, '\xff')); });
}
