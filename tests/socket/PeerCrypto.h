// What a test peer needs to speak the wire format on its own: hex, the
// public-key message, plain frames, AES-128-CBC frames, RSA-OAEP session-key
// blocks, and the openssl command line as a second, independent
// implementation.
#pragma once

#include <cryptopp/integer.h>
#include <cryptopp/rsa.h>

#include <string>
#include <vector>

namespace sockettest {

std::string fromHex(const std::string& hex);
std::string toHex(const std::string& bytes);
std::string sha256Hex(const std::string& bytes);

// The decimal digits of n, without the trailing full stop of Integer output.
std::string decimal(const CryptoPP::Integer& n);
// "<modulus>. <exponent>." as the public-key message carries them.
std::string publicKeyMessage(const CryptoPP::Integer& modulus, const CryptoPP::Integer& exponent);
// "<decimal length>\0<payload>".
std::string plainFrame(const std::string& payload);

// AES-128-CBC with PKCS #7 padding, a fresh chain from iv on every call.
std::string cbcEncrypt(const std::string& key, const std::string& iv, const std::string& plaintext);
// Throws when the padding is not valid.
std::string cbcDecrypt(const std::string& key, const std::string& iv, const std::string& ciphertext);
// Length block of the body length in decimal, then the body.
std::string encryptedFrame(const std::string& key, const std::string& iv, const std::string& message);

// RSAES-OAEP with SHA-1 and MGF1-SHA-1, empty label.
std::string oaepEncrypt(const CryptoPP::RSAFunction& key, const std::string& plaintext);
std::string oaepDecrypt(const CryptoPP::InvertibleRSAFunction& key, const std::string& ciphertext);
// The modulus as a big-endian byte string of the given size.
std::string bigEndian(const CryptoPP::Integer& n, std::size_t size);

// A 1024-bit key pair with exponent 17 made here, not by the library.
const CryptoPP::InvertibleRSAFunction& peerKeyPair();

// Runs the openssl command line with args, feeding input on standard input.
// Bounded: a run that takes too long is killed by its pid.
struct ToolResult {
    int status = -1;
    std::string out;
    std::string err;
};
ToolResult openssl(const std::vector<std::string>& args, const std::string& input = "");

// Options for RSAES-OAEP with SHA-1 and MGF1-SHA-1 in openssl pkeyutl.
std::vector<std::string> oaepSha1Options();

}  // namespace sockettest
