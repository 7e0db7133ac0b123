// SPDX-License-Identifier: MIT
// The bytes of the wire format, built by hand from known keys, so that a test
// peer can speak it (or spoil it) without the library: hex, the public-key
// message, plain frames, AES-128-CBC frame parts and RSAES-OAEP session-key
// blocks.
#pragma once

#include <cryptopp/integer.h>
#include <cryptopp/rsa.h>

#include <cstddef>
#include <string>

namespace testsupport {

std::string fromHex(const std::string& hex);
std::string toHex(const std::string& bytes);

// The decimal digits of n, without the trailing full stop of Integer output.
std::string decimal(const CryptoPP::Integer& n);
// "<modulus>. <exponent>." as the public-key message carries them.
std::string publicKeyMessage(const CryptoPP::Integer& modulus, const CryptoPP::Integer& exponent);
// A plain frame with the given header text (normally the decimal length).
std::string plainFrame(const std::string& header, const std::string& payload);
// "<decimal length>\0<payload>".
std::string plainFrame(const std::string& payload);

// AES-128-CBC with PKCS #7 padding, a fresh chain from iv on every call, as
// every conforming frame part is.
std::string cbcEncrypt(const std::string& key, const std::string& iv, const std::string& plaintext);
// AES-128-CBC without padding: plaintext is a whole number of blocks, so the
// padding a receiver sees is whatever its last block says.
std::string cbcEncryptUnpadded(const std::string& key, const std::string& iv, const std::string& plaintext);
// Throws when the padding is not valid.
std::string cbcDecrypt(const std::string& key, const std::string& iv, const std::string& ciphertext);
// Length block of the body length in decimal, then the body.
std::string encryptedFrame(const std::string& key, const std::string& iv, const std::string& message);

// RSAES-OAEP with SHA-1 and MGF1-SHA-1, empty label: a 128-byte block under
// a 1024-bit key.
std::string oaepEncrypt(const CryptoPP::RSAFunction& key, const std::string& plaintext);
std::string oaepDecrypt(const CryptoPP::InvertibleRSAFunction& key, const std::string& ciphertext);
// The number as exactly size bytes, most significant first.
std::string bigEndian(const CryptoPP::Integer& n, std::size_t size);
// A fresh RSA key pair of the given size with exponent 17, made here, not by
// the library.
CryptoPP::InvertibleRSAFunction freshKeyPair(unsigned int bits);

}  // namespace testsupport
