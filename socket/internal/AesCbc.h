// SPDX-License-Identifier: MIT
// Bulk AES-128-CBC for the encrypted frames, through OpenSSL's libcrypto.
// Crypto++ reloads the previous ciphertext block from memory for every block
// it chains; libcrypto keeps the chaining value in a register and encrypts a
// large message measurably faster, with the same bytes out. Not part of the
// library's interface.
#pragma once

#include <cstddef>
#include <memory>

// libcrypto's EVP_CIPHER_CTX, kept out of the library's other files.
struct evp_cipher_ctx_st;

namespace securesocket {

// One key schedule, one CBC chain at a time, over whole 16-byte blocks; the
// caller pads. Calls of process() continue the chain, so a message may be
// handled chunk by chunk, in place or not. The schedule is wiped when the
// object goes.
class AesCbc {
public:
    static constexpr std::size_t kBlockSize = 16;
    static constexpr std::size_t kKeySize = 16;
    enum class Direction { encrypt, decrypt };

    // Throws a Failure when libcrypto cannot set up the cipher.
    AesCbc(Direction direction, const unsigned char key[kKeySize], const unsigned char iv[kBlockSize]);

    // n is a multiple of kBlockSize; out may equal in.
    void process(unsigned char* out, const unsigned char* in, std::size_t n);
    // Starts a new chain from iv under the same key schedule.
    void restart(const unsigned char iv[kBlockSize]);

private:
    // EVP_CIPHER_CTX_free cleanses the key schedule before it frees it.
    struct FreeContext {
        void operator()(evp_cipher_ctx_st* context) const;
    };
    std::unique_ptr<evp_cipher_ctx_st, FreeContext> context;
};

}  // namespace securesocket
