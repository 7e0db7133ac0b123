// SPDX-License-Identifier: MIT
// Known answers from a second implementation, the openssl command line.
//
// The AES vectors below were made once with
//   printf '<text>' | openssl enc -aes-128-cbc -K <key> -iv <iv> | xxd -p
// for the key 2b7e151628aed2a6abf7158809cf4f3c and the IV
// 000102030405060708090a0b0c0d0e0f. The 1,000,000-byte message has byte i
// equal to i % 251; its body's SHA-256 comes from openssl dgst -sha256.
// RSA-OAEP interoperation runs openssl at test time. The bulk cipher is also
// held to the CBC-AES128 vectors of NIST SP 800-38A (F.2.1 and F.2.2), which
// use the same key and IV.
#include <cryptopp/filters.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "AesCbc.h"
#include "BytePatterns.h"
#include "LoopbackPeer.h"
#include "PeerCrypto.h"
#include "Process.h"
#include "SocketCiphers.h"

using namespace sockettest;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

const std::string kKeyHex = "2b7e151628aed2a6abf7158809cf4f3c";
const std::string kIVHex = "000102030405060708090a0b0c0d0e0f";
const std::string kKey = fromHex(kKeyHex);
const std::string kIV = fromHex(kIVHex);

struct Vector {
    const char* what;
    std::string message;
    const char* lengthBlock;
    const char* body;
};

const std::vector<Vector>& vectors() {
    static const std::vector<Vector> all = {
        {"empty message", "", "df8fae4494a86a861207b008df1c4a73", "c84af0b613435d5d9182801a9bd9320b"},
        {"hello", "hello", "df8fae4494a86a861207b008df1c4a73", "d8666ea8aad65cc08354b4bc43d4ff56"},
        {"15 bytes", "0123456789abcde", "df8fae4494a86a861207b008df1c4a73",
         "8d56fa9d71356d490c3da50615830130"},
        {"16 bytes", "0123456789abcdef", "d80bc84d480696cd816f7735297ff41d",
         "64768548007aef9f3d258e5c34cdc21bde0a1268436e159434fc21de3696d928"},
        {"zero bytes", std::string("a\0b\0", 4), "df8fae4494a86a861207b008df1c4a73",
         "d8d84f0ba0b54259bf66fc5fa4b4822b"},
    };
    return all;
}

const char* const kMillionLengthBlock = "727f0322ac913b2c25cc5d210874483a";  // encrypts "1000016"
const char* const kMillionBodySha256 = "bd276166aaf217e9212ce67e2f05a1719999281277b95e27416fb299098a1bed";

std::string millionBytes() {
    std::string data(1000000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
    return data;
}

std::string frameOf(const Vector& v) { return fromHex(v.lengthBlock) + fromHex(v.body); }

// NIST SP 800-38A, F.2.1 CBC-AES128.Encrypt and F.2.2 CBC-AES128.Decrypt.
const std::string kNistPlaintext = fromHex(
    "6bc1bee22e409f96e93d7e117393172a"
    "ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef"
    "f69f2445df4f9b17ad2b417be66c3710");
const std::string kNistCiphertext = fromHex(
    "7649abac8119b246cee98e9b12e9197d"
    "5086cb9b507219ee95db113a917678b2"
    "73bed6b8e3c1743b7116e69e22229516"
    "3ff1caa1681fac09120eca307586e1a7");

using securesocket::AesCbc;

const unsigned char* bytesOf(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytesOf(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// input run through one AesCbc under the NIST key and IV, in pieces of the
// given block counts (the rest in one piece), in place or into a second buffer.
std::string runInPieces(AesCbc::Direction direction, const std::string& input,
                        const std::vector<std::size_t>& blocks, bool inPlace) {
    AesCbc cipher(direction, bytesOf(kKey), bytesOf(kIV));
    std::string buffer = input;
    std::string out(input.size(), '\0');
    unsigned char* target = inPlace ? bytesOf(buffer) : bytesOf(out);
    std::size_t offset = 0;
    for (std::size_t count : blocks) {
        const std::size_t n = std::min(count * 16, input.size() - offset);
        cipher.process(target + offset, bytesOf(buffer) + offset, n);
        offset += n;
    }
    cipher.process(target + offset, bytesOf(buffer) + offset, input.size() - offset);
    return inPlace ? buffer : out;
}

}  // namespace

TEST(KnownAnswerTest, SentFramesMatchOpensslByteForByte) {
    RawLink link;
    adoptPair(link.lib, serverKeys(), kKey, kIV);
    for (const Vector& v : vectors()) {
        SCOPED_TRACE(v.what);
        link.lib.send(v.message);
        std::string expected = frameOf(v);
        EXPECT_EQ(toHex(readBytes(link.peer.get(), expected.size())), toHex(expected));
    }
    link.lib.close();
    EXPECT_EQ(readToEnd(link.peer.get()), "") << "bytes after the last frame";
}

TEST(KnownAnswerTest, MillionByteFrameMatchesOpenssl) {
    RawLink link;
    adoptPair(link.lib, serverKeys(), kKey, kIV);
    const std::string message = millionBytes();
    auto sending = std::async(std::launch::async, [&] { link.lib.send(message); });
    std::string frame = readBytes(link.peer.get(), 16 + 1000016, 20s);
    sending.get();
    ASSERT_EQ(frame.size(), 16u + 1000016u);
    EXPECT_EQ(toHex(frame.substr(0, 16)), kMillionLengthBlock);
    EXPECT_EQ(sha256Hex(frame.substr(16)), kMillionBodySha256);
}

TEST(KnownAnswerTest, AesEncryptMatchesOpenssl) {
    TCPSocket socket;
    adoptPair(socket, serverKeys(), kKey, kIV);
    for (const Vector& v : vectors()) {
        SCOPED_TRACE(v.what);
        std::string body = testsupport::aesEncrypt(socket, v.message);
        EXPECT_EQ(toHex(body), v.body);
        EXPECT_EQ(toHex(testsupport::aesEncrypt(socket, std::to_string(body.size()))), v.lengthBlock);
    }
}

TEST(KnownAnswerTest, BulkCipherMatchesNistVectorsWholeAndInPieces) {
    const std::vector<std::vector<std::size_t>> splits = {{},        {1},    {2},    {3},
                                                          {1, 1, 1}, {1, 2}, {2, 1}, {0, 4}};
    for (const auto& split : splits) {
        for (bool inPlace : {true, false}) {
            SCOPED_TRACE(::testing::Message() << "pieces of " << ::testing::PrintToString(split) << " blocks"
                                              << (inPlace ? ", in place" : ""));
            EXPECT_EQ(toHex(runInPieces(AesCbc::Direction::encrypt, kNistPlaintext, split, inPlace)),
                      toHex(kNistCiphertext));
            EXPECT_EQ(toHex(runInPieces(AesCbc::Direction::decrypt, kNistCiphertext, split, inPlace)),
                      toHex(kNistPlaintext));
        }
    }
}

// A frame's length block and body are two chains under one key schedule, and
// counting a payload decrypts its last block alone, chained from the one
// before: both rely on restarting the chain from any block.
TEST(KnownAnswerTest, BulkCipherRestartsItsChainFromAnyBlock) {
    AesCbc encryption(AesCbc::Direction::encrypt, bytesOf(kKey), bytesOf(kIV));
    std::string first = kNistPlaintext, second = kNistPlaintext;
    encryption.process(bytesOf(first), bytesOf(first), first.size());
    encryption.restart(bytesOf(kIV));
    encryption.process(bytesOf(second), bytesOf(second), second.size());
    EXPECT_EQ(toHex(second), toHex(kNistCiphertext));

    AesCbc decryption(AesCbc::Direction::decrypt, bytesOf(kKey), bytesOf(kIV));
    for (std::size_t block = 1; block < 4; ++block) {
        SCOPED_TRACE(block);
        std::string last = kNistCiphertext.substr(block * 16, 16);
        decryption.restart(bytesOf(kNistCiphertext) + (block - 1) * 16);
        decryption.process(bytesOf(last), bytesOf(last), 16);
        EXPECT_EQ(toHex(last), toHex(kNistPlaintext.substr(block * 16, 16)));
    }
}

// The same vectors through the library's own operations and frames: the
// four blocks are a message whose body begins with the NIST ciphertext, and
// a body that begins with it decrypts to the NIST plaintext.
TEST(KnownAnswerTest, FramesCarryTheNistVectors) {
    SecureLink link(kKey, kIV, fromHex("603deb1015ca71be2b73aef0857d7781"),
                    fromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"));
    const std::string body = testsupport::aesEncrypt(link.server, kNistPlaintext);
    ASSERT_EQ(body.size(), 80u);
    EXPECT_EQ(toHex(body.substr(0, 64)), toHex(kNistCiphertext));
    const std::string paddingBlock = body.substr(64);
    EXPECT_EQ(toHex(testsupport::aesDecrypt(link.client, kNistCiphertext + paddingBlock)),
              toHex(kNistPlaintext));

    link.server.send(kNistPlaintext);
    const std::string frame = readBytes(link.client.getSocket(), 16 + 80);
    EXPECT_EQ(toHex(frame.substr(0, 16)), toHex(cbcEncrypt(kKey, kIV, "80")));
    EXPECT_EQ(toHex(frame.substr(16, 64)), toHex(kNistCiphertext));

    writeBytes(link.server.getSocket(), cbcEncrypt(kKey, kIV, "80") + kNistCiphertext + paddingBlock);
    std::string message;
    link.client.receive(message);
    EXPECT_EQ(toHex(message), toHex(kNistPlaintext));
}

// The peer-side frame builder used by the other tests is pinned here too.
TEST(KnownAnswerTest, TestFrameBuilderAgreesWithOpenssl) {
    for (const Vector& v : vectors()) {
        SCOPED_TRACE(v.what);
        EXPECT_EQ(toHex(encryptedFrame(kKey, kIV, v.message)), toHex(frameOf(v)));
    }
}

// A raw peer whose key pair comes from openssl genpkey runs the exchange with
// a library end that keeps its own pair in key files, as the client does. The
// session-key blocks are made and opened by openssl pkeyutl.
class OpensslPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ToolResult made =
            openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-pkeyopt",
                     "rsa_keygen_pubexp:17", "-outform", "DER", "-out", peerKeyPath});
        ASSERT_EQ(made.status, 0) << made.err;
        ToolResult modulus = openssl({"rsa", "-inform", "DER", "-in", peerKeyPath, "-noout", "-modulus"});
        ASSERT_EQ(modulus.status, 0) << modulus.err;
        ASSERT_EQ(modulus.out.rfind("Modulus=", 0), 0u) << modulus.out;
        std::string hex = modulus.out.substr(8);
        while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
        peerModulus = CryptoPP::Integer((hex + "h").c_str());
        link.lib.initKeys(libraryPublicPath, libraryPrivatePath);

        // 1: the peer's public key to the library.
        writeBytes(link.peer.get(), plainFrame(publicKeyMessage(peerModulus, 17)));
        ASSERT_TRUE(link.lib.receivePublicKey());
        // 2: the library's public key to the peer.
        ASSERT_TRUE(link.lib.sendPublicKey());
        std::string expectedFrame = plainFrame(publicKeyMessage(link.lib.getPublicKey()->GetModulus(), 17));
        ASSERT_EQ(readBytes(link.peer.get(), expectedFrame.size()), expectedFrame);
        // 3: the peer's session key, wrapped by openssl under the library's
        // public key file.
        std::vector<std::string> encrypt = {"pkeyutl", "-encrypt", "-pubin",         "-keyform",
                                            "DER",     "-inkey",   libraryPublicPath};
        for (const auto& option : oaepSha1Options()) encrypt.push_back(option);
        ToolResult block = openssl(encrypt, kKey + " " + kIV);
        ASSERT_EQ(block.status, 0) << block.err;
        ASSERT_EQ(block.out.size(), 128u);
        writeBytes(link.peer.get(), block.out);
        link.lib.receiveSessionKey();
        // 4: the library's session key, opened by openssl with the peer's key.
        link.lib.sendSessionKey();
        libraryBlock = readBytes(link.peer.get(), 128);
    }

    std::string opensslDecrypt(const std::string& block) {
        std::vector<std::string> decrypt = {"pkeyutl", "-decrypt", "-keyform", "DER", "-inkey", peerKeyPath};
        for (const auto& option : oaepSha1Options()) decrypt.push_back(option);
        ToolResult plain = openssl(decrypt, block);
        EXPECT_EQ(plain.status, 0) << plain.err;
        return plain.out;
    }

    std::string opensslAes(const std::string& key, const std::string& iv, const std::string& input,
                           bool decrypt = false) {
        std::vector<std::string> args = {"enc", "-aes-128-cbc", "-K", toHex(key), "-iv", toHex(iv)};
        if (decrypt) args.push_back("-d");
        ToolResult result = openssl(args, input);
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out;
    }

    testsupport::WorkDir dir;
    std::string peerKeyPath = dir.file("peer.der");
    std::string libraryPublicPath = dir.file("bin/public_client.key");
    std::string libraryPrivatePath = dir.file("bin/private_client.key");
    CryptoPP::Integer peerModulus;
    RawLink link;
    std::string libraryBlock;
};

TEST_F(OpensslPeerTest, LibraryBlockOpensWithOpensslToTheSessionKey) {
    ASSERT_EQ(libraryBlock.size(), 128u);
    std::string plain = opensslDecrypt(libraryBlock);
    EXPECT_EQ(toHex(plain), toHex(sessionKeyOf(link.lib) + " " + sessionIVOf(link.lib)));
}

TEST_F(OpensslPeerTest, FramesMadeByOpensslAreReceived) {
    for (const Vector& v : vectors()) {
        SCOPED_TRACE(v.what);
        writeBytes(link.peer.get(), frameOf(v));
        std::string message = "previous";
        link.lib.receive(message);
        EXPECT_EQ(toHex(message), toHex(v.message));
    }
    // And one made now, of several blocks and with every byte value.
    const std::string message = mixedBytes(70000);
    std::string body = opensslAes(kKey, kIV, message);
    ASSERT_EQ(body.size(), 70016u);
    std::string length = opensslAes(kKey, kIV, "70016");
    auto sending = std::async(std::launch::async, [&] { writeBytes(link.peer.get(), length + body); });
    std::string received;
    link.lib.receive(received);
    sending.get();
    EXPECT_TRUE(received == message);

    writeBytes(link.peer.get(), frameOf(vectors()[1]));
    EXPECT_EQ(link.lib.receiveAndCount(), vectors()[1].message.size());
}

TEST_F(OpensslPeerTest, FramesSentAreOpenedByOpenssl) {
    const std::string key = sessionKeyOf(link.lib), iv = sessionIVOf(link.lib);
    const std::string reply = "a reply of some length, longer than two blocks";  // 46 bytes: a 48-byte body
    link.lib.send(reply);
    std::string lengthBlock = readBytes(link.peer.get(), 16);
    EXPECT_EQ(opensslAes(key, iv, lengthBlock, true), "48");
    std::string body = readBytes(link.peer.get(), 48);
    EXPECT_EQ(opensslAes(key, iv, body, true), reply);
}

// The fingerprint is the one the openssl command line gives for the public
// key file: SHA-256 over the DER SubjectPublicKeyInfo, base64 without padding.
TEST(KnownAnswerTest, FingerprintsMatchOpensslForKeysFromEitherSide) {
    const std::string dir = testsupport::makeTempDir();
    const std::string opensslPair = dir + "/openssl.pem", opensslPublic = dir + "/openssl_public.key";
    ToolResult made = openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-pkeyopt",
                               "rsa_keygen_pubexp:17", "-out", opensslPair});
    ASSERT_EQ(made.status, 0) << made.err;
    ToolResult extracted =
        openssl({"pkey", "-in", opensslPair, "-pubout", "-outform", "DER", "-out", opensslPublic});
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    CryptoPP::RSAFunction fromOpenssl, fromPeer;
    TCPSocket::loadKey(opensslPublic, &fromOpenssl);
    fromPeer.Initialize(peerKeyPair().GetModulus(), peerKeyPair().GetPublicExponent());
    const std::vector<std::pair<const char*, const CryptoPP::RSAFunction*>> keys = {
        {"library pair", serverKeys().getPublicKey()},
        {"pair made by openssl", &fromOpenssl},
        {"pair made by the test peer", &fromPeer}};
    for (const auto& [what, key] : keys) {
        SCOPED_TRACE(what);
        const std::string publicFile = dir + "/public.key";
        TCPSocket::saveKey(publicFile, key);
        ToolResult der = openssl({"pkey", "-pubin", "-inform", "DER", "-in", publicFile, "-outform", "DER"});
        ASSERT_EQ(der.status, 0) << der.err;
        ToolResult digest = openssl({"dgst", "-sha256", "-binary"}, der.out);
        ASSERT_EQ(digest.status, 0) << digest.err;
        ToolResult base64 = openssl({"base64", "-A"}, digest.out);
        ASSERT_EQ(base64.status, 0) << base64.err;
        std::string expected = base64.out;
        expected.erase(expected.find_last_not_of("=\n") + 1);
        EXPECT_EQ(fingerprintOf(*key), "SHA256:" + expected);
    }
    const std::string pairPublic = dir + "/pair_public.key", pairPrivate = dir + "/pair_private.key";
    const std::string created = fingerprintOfKeyFiles(pairPublic, pairPrivate);
    EXPECT_EQ(fingerprintOfKeyFiles(pairPublic, pairPrivate), created) << "the stored pair is reused";
    CryptoPP::RSAFunction stored;
    TCPSocket::loadKey(pairPublic, &stored);
    EXPECT_EQ(fingerprintOf(stored), created);
    testsupport::removeTree(dir);
}
