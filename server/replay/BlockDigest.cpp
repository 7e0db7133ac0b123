// SPDX-License-Identifier: MIT
#include "BlockDigest.h"

#include <cryptopp/sha.h>

// Hashes a block with SHA-256, either whole or cut to its first 16 bytes as two 64-bit halves.
std::string blockDigest(const std::string& block) {
    std::string digest(CryptoPP::SHA256::DIGESTSIZE, '\0');
    CryptoPP::SHA256().CalculateDigest(reinterpret_cast<CryptoPP::byte*>(&digest[0]),
                                       reinterpret_cast<const CryptoPP::byte*>(block.data()), block.size());
    return digest;
}

Digest16 shortBlockDigest(const std::string& block) {
    const std::string full = blockDigest(block);
    Digest16 digest;
    // Big-endian, so Digest16 sorts as its bytes would. The cast stops a byte of 0x80 or more from
    // sign-extending over those already shifted in.
    for (int i = 0; i < 8; ++i) digest.high = (digest.high << 8) | static_cast<unsigned char>(full[i]);
    for (int i = 8; i < 16; ++i) digest.low = (digest.low << 8) | static_cast<unsigned char>(full[i]);
    return digest;
}
