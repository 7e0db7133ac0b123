// SPDX-License-Identifier: MIT
// The public-key message as the receiving end reads it: only the text that
// sendPublicKey writes, for a 1024-bit modulus, is a key. The parser is a
// function of the text alone, so the table needs no connection.
#include <string>
#include <vector>

#include "LoopbackPeer.h"
#include "PeerCrypto.h"

using namespace sockettest;

namespace {

// An odd number of exactly the given bit length.
CryptoPP::Integer oddOfBits(unsigned bits) {
    // The power of two sets the top bit and 12345 makes the number odd. It needs 14 bits, so the
    // length stays exact for bits of 15 or more.
    return CryptoPP::Integer::Power2(bits - 1) + CryptoPP::Integer(12345);
}

}  // namespace

TEST(PublicKeyMessageTest, TheLibrarysOwnTextIsTheKeyItWasWrittenFrom) {
    RawLink link;
    adoptPair(link.lib, serverKeys(), std::string(16, 'k'), std::string(16, 'i'));
    ASSERT_TRUE(link.lib.sendPublicKey());
    // Ends the stream so that readToEnd can return.
    link.lib.close();
    const std::string frame = readToEnd(link.peer.get());
    const CryptoPP::RSAFunction& key = *serverKeys().getPublicKey();
    // The text starts behind the first zero byte, which closes the frame's length header.
    auto own = parsePublicKeyMessage(frame.substr(frame.find('\0') + 1));
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->GetModulus(), key.GetModulus());
    EXPECT_EQ(own->GetPublicExponent(), key.GetPublicExponent());
}

TEST(PublicKeyMessageTest, EveryOtherSpellingOrSizeIsRefused) {
    const std::string n = decimal(peerKeyPair().GetModulus());
    // The accepted form, which most rows below spoil in a single place.
    const std::string key = n + ". 17.";
    struct Case {
        const char* what;
        std::string text;
    };
    // Many rows still name the right numbers and differ only in spelling: octal 21 is 2 * 8 + 1 =
    // 17. Others are spelled correctly but have the wrong size or exponent, so 3 and 65537 are
    // refused although they are common RSA exponents. The 2048-bit modulus has about 617 digits
    // and stays under 1,024 bytes, so its refusal doesn't hang on the text's length. The last row
    // is over that length: at least 308 digits, 800 sevens and the punctuation.
    const std::vector<Case> cases = {
        {"empty", ""},
        {"modulus only", n + "."},
        {"no full stops", n + " 17"},
        {"no full stop after the exponent", n + ". 17"},
        {"no full stop after the modulus", n + " 17."},
        {"leading zero in the modulus", "0" + key},
        {"leading zero in the exponent", n + ". 017."},
        {"plus sign", "+" + key},
        {"minus sign", "-" + key},
        {"minus sign on the exponent", n + ". -17."},
        {"leading blank", " " + key},
        {"trailing blank", key + " "},
        {"trailing line end", key + "\n"},
        {"trailing zero byte", key + std::string(1, '\0')},
        {"two blanks between the numbers", n + ".  17."},
        {"a tab between the numbers", n + ".\t17."},
        {"a line end between the numbers", n + ".\n17."},
        {"no blank between the numbers", n + ".17."},
        {"a third number", key + " 3."},
        {"hexadecimal with 0x", "0x" + toHex(bigEndian(peerKeyPair().GetModulus(), 128)) + ". 17."},
        {"hexadecimal with the h suffix", toHex(bigEndian(peerKeyPair().GetModulus(), 128)) + "h. 17."},
        {"octal suffix on the exponent", n + ". 21o."},
        {"decimal suffix", n + "d. 17."},
        {"digit grouping", n.substr(0, 3) + "," + n.substr(3) + ". 17."},
        {"a blank inside the modulus", n.substr(0, 3) + " " + n.substr(3) + ". 17."},
        {"zero modulus", "0. 17."},
        {"zero exponent", n + ". 0."},
        {"exponent 3", n + ". 3."},
        {"exponent 65537", n + ". 65537."},
        {"an exponent of 1,000 bits", n + ". " + decimal(oddOfBits(1000)) + "."},
        {"512-bit modulus", decimal(oddOfBits(512)) + ". 17."},
        {"1023-bit modulus", decimal(oddOfBits(1023)) + ". 17."},
        {"1025-bit modulus", decimal(oddOfBits(1025)) + ". 17."},
        {"2048-bit modulus", decimal(oddOfBits(2048)) + ". 17."},
        {"more than 1,024 bytes", n + ". " + std::string(800, '7') + "."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(parsePublicKeyMessage(c.text).has_value());
    }
}

// A spelling the parser refuses never reaches the peer key either.
TEST(PublicKeyMessageTest, ARefusedTextLeavesTheExchangeWithoutAPeerKey) {
    RawLink link;
    adoptPair(link.lib, serverKeys(), std::string(16, 'k'), std::string(16, 'i'));
    // The frame around the text is well formed and only the zero in front of the modulus is wrong,
    // so the refusal comes from parsing and not from the framing.
    writeBytes(link.peer.get(), plainFrame("0" + publicKeyMessage(peerKeyPair().GetModulus(), 17)));
    EXPECT_FALSE(link.lib.receivePublicKey());
    // A modulus of zero is how a peer key that was never set shows itself.
    EXPECT_TRUE(link.lib.getPeerPublicKey()->GetModulus().IsZero());
    // Without a peer key there is nothing to encrypt under, so this has to throw; socketErrorOf
    // fails the test if it doesn't.
    socketErrorOf([&] { link.lib.sendSessionKey(); });
    // Closing lets readToEnd finish, and the empty result then proves that nothing was sent before
    // the exception.
    link.lib.close();
    EXPECT_EQ(readToEnd(link.peer.get()), "") << "a block went out under a refused key";
}
