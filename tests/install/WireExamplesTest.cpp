// SPDX-License-Identifier: MIT
// The worked examples of the protocol document are real: the library writes
// exactly those bytes and reads them back as the documented messages. The
// encrypted frames were computed with OpenSSL's command line, not with the
// library, and each of them appears in the document as shown here.
#include <cryptopp/integer.h>
#include <cryptopp/rsa.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CommandWords.h"
#include "KeyExchangeRoles.h"
#include "Keys.h"
#include "Peer.h"
#include "Process.h"
#include "TCPSocket.h"
#include "Wire.h"

using namespace testsupport;

namespace {

// Returns the whole text of the file that the PROTOCOL_DOCUMENT macro names. A file that cannot be
// opened gives an empty string, and the searches for the documented bytes then fail, so a wrong
// path cannot pass unnoticed.
std::string protocolDocument() {
    std::ifstream in(PROTOCOL_DOCUMENT);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each string is 16 raw bytes, written as 32 hex digits. The two ends have different keys and IVs,
// so a frame sent under the wrong end's key does not match the expected bytes. Changing any of
// them invalidates the encrypted frames below.
const std::string kClientKey = fromHex("000102030405060708090a0b0c0d0e0f");
const std::string kClientIV = fromHex("101112131415161718191a1b1c1d1e1f");
const std::string kServerKey = fromHex("202122232425262728292a2b2c2d2e2f");
const std::string kServerIV = fromHex("303132333435363738393a3b3c3d3e3f");

// The 314-byte public-key message of the document's example key.
const std::string kPublicKeyMessage =
    "14505699328766906182923515244248390698279331687045253318645424683595806837138863119187369099586283049076"
    "3809482"
    "70072489656200988833708432981921713339065734964314440541289673006804756428184497010571592971266325083975"
    "7436230"
    "421023303291126975778705948282147143522292558131538217617170210700798331559230668448429. 17.";

// Borrows the string's storage without copying it, so the string must outlive the use of the
// pointer and stay unmodified.
const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Two connected endpoints on loopback: "client" holds the client's session
// key of the examples, "server" the server's.
class WireExamples : public ::testing::Test {
protected:
    // One thread can play both ends because connect returns before accept is called.
    void SetUp() override {
        const int port = listenOnLoopback(listener, 1);
        client.create();
        client.connect("127.0.0.1", port);  // completes through the listen queue
        listener.accept(&server);
    }

    // Runs after a failed assertion in a test body too, so the sockets do not stay open then.
    void TearDown() override {
        for (TCPSocket* socket : {&client, &server, &listener}) closeIfOpen(*socket);
    }

    // The whole key exchange, each end in its role.
    void exchangeFixedKeys() {
        // These two sockets serve only to load or make the RSA pairs in the work directory. The
        // pairs may differ from run to run: the expected frames depend on the fixed session keys
        // and IVs alone.
        TCPSocket clientKeys, serverKeys;
        clientKeys.initKeys(dir.file("bin/public_client.key"), dir.file("bin/private_client.key"));
        serverKeys.initKeys(dir.file("bin/public.key"), dir.file("bin/private.key"));
        client.adoptKeys(clientKeys.getPublicKey(), clientKeys.getPrivateKey(), bytes(kClientKey),
                         bytes(kClientIV));
        server.adoptKeys(serverKeys.getPublicKey(), serverKeys.getPrivateKey(), bytes(kServerKey),
                         bytes(kServerIV));
        // The server has to keep the key it was given, since the expected server frames hold only
        // under that key.
        const PairedExchange exchange = exchangeKeysBetween(server, client, ServerKey::asGiven);
        // A fatal assertion leaves only this helper, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_TRUE(exchange.ok()) << "server: " << exchange.serverError
                                   << "; client: " << exchange.clientError;
    }

    // Takes n bytes off the connection without decrypting them. Callers derive n from the expected
    // frame, so any surplus byte stays queued and upsets the next read.
    std::string readRaw(TCPSocket& socket, std::size_t n) {
        std::string raw(n, '\0');
        socket.readExact(raw.data(), static_cast<int>(n));
        return raw;
    }

    WorkDir dir;
    TCPSocket listener, client, server;
};

TEST_F(WireExamples, PlainFramesAreTheDocumentedBytes) {
    struct Example {
        std::string message;
        std::string frameHex;
    };
    // A plain frame is the length in ASCII decimal, a zero byte, then the message: "hello" gives
    // 35 for the digit 5, 00, and the five letters.
    const Example examples[] = {{"", "3000"}, {"hello", "350068656c6c6f"}};
    const std::string document = protocolDocument();
    for (const Example& example : examples) {
        SCOPED_TRACE(example.frameHex);
        client.sendPlain(example.message);
        // Two hex digits stand for one byte, so the 14 digits of the "hello" frame mean reading 7
        // bytes.
        EXPECT_EQ(toHex(readRaw(server, example.frameHex.size() / 2)), example.frameHex);
        EXPECT_NE(document.find(example.frameHex), std::string::npos);
    }
}

TEST_F(WireExamples, PublicKeyMessageIsTheDocumentedText) {
    // The document's example key, given to the library as its own public key.
    const std::string modulusDigits = kPublicKeyMessage.substr(0, kPublicKeyMessage.find('.'));
    CryptoPP::RSAFunction exampleKey;
    exampleKey.Initialize(CryptoPP::Integer(modulusDigits.c_str()), CryptoPP::Integer(17));
    // Only the public numbers appear in the message, so the private key can stay uninitialised.
    const CryptoPP::InvertibleRSAFunction noPrivateKey;
    const std::string zeros(16, '\0');
    client.adoptKeys(&exampleKey, &noPrivateKey, bytes(zeros), bytes(zeros));

    ASSERT_TRUE(client.sendPublicKey());
    const std::string header = "314";
    // Reads 3 + 1 + 314 = 318 bytes: the length digits, the zero byte and the text.
    EXPECT_EQ(readRaw(server, header.size() + 1 + kPublicKeyMessage.size()),
              header + std::string(1, '\0') + kPublicKeyMessage);
    EXPECT_NE(protocolDocument().find(kPublicKeyMessage), std::string::npos);
    // The document shows the header in hex: 33 31 34 for "314", then the zero byte.
    EXPECT_NE(protocolDocument().find("33313400"), std::string::npos);
}

TEST_F(WireExamples, EncryptedFramesAreTheDocumentedBytesBothWays) {
    ASSERT_NO_FATAL_FAILURE(exchangeFixedKeys());
    struct Frame {
        bool fromClient;
        std::string message;
        std::string lengthBlockHex;
        std::string bodyHex;
    };
    // The length block encrypts the body's length, not the message's. Padding brings "hello" and
    // the empty message alike to 16 bytes, so they share a block; the 26 letters need 32 bytes and
    // get another. Equal blocks recur in later rows, so a frame does not depend on those before
    // it.
    const Frame frames[] = {
        {true, "hello", "2dd90836771666649677428b258299f2", "32f6d6ea1ec8872debccea8596d9c3c3"},
        {false, kEchoPrefix + std::string("hello"), "90b996c63ee57da1b0bef6138bc8bb06",
         "56b04e65a04ecaf77e701db9103c2505"},
        {true, "", "2dd90836771666649677428b258299f2", "0a940bb5416ef045f1c39458c653ea5a"},
        {false, kEchoPrefix, "90b996c63ee57da1b0bef6138bc8bb06", "91076e10d0a69f89da89b1caf0953f7a"},
        {true, kTestCommand, "2dd90836771666649677428b258299f2", "60825a2831d50755ef254592fe8e1ca8"},
        {true, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "f1678eb9f1a338ae9660ba0fc7b08805",
         "8ea07eb4477cd88cf75583500cf459990670d8b8147c77b84ab3f7d2d92c61b4"},
        {false, kAckReply, "90b996c63ee57da1b0bef6138bc8bb06", "ef732233109a15131f213582d001936c"},
        {true, kExitCommand, "2dd90836771666649677428b258299f2", "4780eced5103e0ab385ff9c0e96abb90"},
        {false, kOkReply, "90b996c63ee57da1b0bef6138bc8bb06", "69626a9adb6e88eee9b570ab15e0ef9a"},
    };
    const std::string document = protocolDocument();
    for (const Frame& frame : frames) {
        SCOPED_TRACE(frame.message);
        TCPSocket& sender = frame.fromClient ? client : server;
        TCPSocket& receiver = frame.fromClient ? server : client;
        const std::string wire = frame.lengthBlockHex + frame.bodyHex;

        sender.send(frame.message);
        EXPECT_EQ(toHex(readRaw(receiver, wire.size() / 2)), wire);

        // The raw read took the frame off the connection, so the same bytes are written again,
        // unencrypted by this call, for the receiver to decrypt.
        const std::string raw = fromHex(wire);
        sender.writeExact(raw.data(), static_cast<int>(raw.size()));
        // The starting text differs from every message, so the rows with an empty message prove
        // that receive really stored its result.
        std::string received = "something else";
        receiver.receive(received);
        EXPECT_EQ(received, frame.message);

        EXPECT_NE(document.find(frame.lengthBlockHex + " " + frame.bodyHex), std::string::npos)
            << "the worked session does not show this frame";
    }
}

TEST_F(WireExamples, AMillionByteMessageAnnouncesTheDocumentedLength) {
    ASSERT_NO_FATAL_FAILURE(exchangeFixedKeys());
    const std::string lengthBlockHex = "fd671385300cc21bb3da94ecd1910f88";
    const std::size_t messageLength = 1000000;
    // One million is a multiple of 16, so padding adds a full block: the body is 1000016 bytes,
    // after a 16-byte length block.
    std::string frame;
    // The frame is larger than the socket buffers: read it while it is sent.
    std::thread reader([&] { frame = readRaw(server, 16 + 1000016); });
    client.send(std::string(messageLength, 'A'));
    // The reader thread fills frame, so it must have ended before frame is examined.
    reader.join();
    EXPECT_EQ(toHex(frame.substr(0, 16)), lengthBlockHex);
    EXPECT_NE(protocolDocument().find(lengthBlockHex), std::string::npos);
}

}  // namespace
