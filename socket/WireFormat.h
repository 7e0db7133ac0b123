// SPDX-License-Identifier: MIT
// The library's wire formats as pure functions: bytes in, a result or a
// SocketException out. Nothing here touches a descriptor, starts a thread or
// draws from a random pool, so every rule can be tried on bytes in memory.
// TCPSocket reads, then decodes with these; encodes with these, then writes.
//
//   plain frame        "<decimal length>\0<payload>", for the public keys
//   public-key text    "<modulus>. <exponent>." (parsePublicKeyMessage reads it)
//   session-key block  sendKey, one blank, sendIV, before RSAES-OAEP wraps it
//   length block       the body length in decimal, padded to one AES block
//   padding            PKCS #7 over 16-byte blocks
#pragma once

#include <cryptopp/rsa.h>

#include <cstddef>
#include <string>

#include "TCPSocket.h"

namespace securesocket::wire {

// One AES block. The length block of an encrypted frame is one, and a body is
// a whole number of them.
constexpr std::size_t kBlockSize = 16;
constexpr std::size_t kLengthBlockSize = kBlockSize;
// Both moduli are 1024 bits, so the wrapped session key is one 128-byte block.
constexpr unsigned int kModulusBits = 1024;
constexpr long kPublicExponent = 17;
constexpr std::size_t kSessionKeyBlockSize = kModulusBits / 8;
constexpr std::size_t kSessionKeySize = TCPSocket::kSessionKeySize;
// The key, one blank, the IV; anything after the IV is ignored.
constexpr std::size_t kSessionKeyPlaintextSize = 2 * kSessionKeySize + 1;
constexpr std::size_t kSessionIVOffset = kSessionKeySize + 1;
// A plain-frame length up to 2147483647 needs at most ten digits.
constexpr std::size_t kMaxPlainFrameHeaderSize = 10;

// --- Plain frames -----------------------------------------------------------

std::string plainFrame(const std::string& payload);

// A plain-frame header judged byte by byte as it arrives, so that a reader
// neither allocates nor reads past the byte that shows the frame unusable: a
// length above maxLength is refused at the digit that takes it there. Text
// after the leading digits counts against the size but is ignored.
class PlainFrameHeader {
public:
    explicit PlainFrameHeader(long long maxLength);
    // True once c is the terminator. Throws "TCP: Invalid frame header." or
    // "TCP: Frame too long."; no byte may be taken after either.
    bool take(char c);
    // The payload length, once take has returned true.
    std::size_t payloadLength() const;

private:
    long long maxLength;
    std::size_t size = 0;
    long long length = 0;
    bool pastDigits = false;
};

// --- Public-key text --------------------------------------------------------

// The text sendPublicKey sends for key; parsePublicKeyMessage reads it back.
std::string publicKeyText(const CryptoPP::RSAFunction& key);

// --- Session-key block ------------------------------------------------------

struct SessionKey {
    unsigned char key[kSessionKeySize];
    unsigned char iv[kSessionKeySize];
};

// The plaintext that is wrapped into the session-key block.
std::string sessionKeyPlaintext(const unsigned char key[kSessionKeySize],
                                const unsigned char iv[kSessionKeySize]);
// The key and IV, by position, of an unwrapped block. Throws "TCP: Invalid
// session key block." for one shorter than kSessionKeyPlaintextSize.
SessionKey sessionKeyFrom(const std::string& plaintext);

// --- Padding ----------------------------------------------------------------

// A message of n bytes padded: 1 to 16 bytes more, a whole number of blocks.
std::size_t paddedLength(std::size_t n);
// The last block of a padded message whose tail is the tailLength < 16
// bytes after its last whole block.
void padFinalBlock(const unsigned char* tail, std::size_t tailLength, unsigned char block[kBlockSize]);
// The count of pad bytes that end a decrypted final block. Throws "TCP: Could
// not decrypt message." when they are not valid PKCS #7.
std::size_t padCount(const unsigned char finalBlock[kBlockSize]);
// Refuses, as padCount does, a ciphertext or a decrypted text that is not a
// positive whole number of blocks.
void requireWholeBlocks(std::size_t size);
// Drops the padding from a decrypted message, with the refusals of
// requireWholeBlocks and padCount.
void stripPadding(std::string& decrypted);

// --- Length block -----------------------------------------------------------

// The text a length block carries before it is padded and encrypted.
std::string lengthText(std::size_t bodyLength);
// The body length a decrypted length block announces: its padding checked,
// then leading white space and decimal digits up to the first other byte.
// Throws "TCP: Could not decrypt message." for bad padding and "TCP: Invalid
// message length." for a length that is not a positive multiple of 16 up to
// TCPSocket::kMaxBodyLength.
std::size_t bodyLengthOf(const unsigned char decryptedLengthBlock[kLengthBlockSize]);

}  // namespace securesocket::wire
