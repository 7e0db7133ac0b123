// SPDX-License-Identifier: MIT
#include "AesCbc.h"

#include <openssl/evp.h>

#include <climits>

#include "Failure.h"

namespace securesocket {

namespace {

Failure cipherUnavailable() { return Failure("TCP: Could not set up AES."); }

// Fetched once: an implicit fetch on every context set-up would cost a
// method-store lookup per frame, which a 64-byte echo notices.
const EVP_CIPHER* aes128Cbc() {
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    if (cipher == nullptr) throw cipherUnavailable();
    return cipher;
}

// EVP_CipherUpdate counts in int; a message may come near INT_MAX.
constexpr std::size_t kLargestUpdate = (INT_MAX / AesCbc::kBlockSize) * AesCbc::kBlockSize;

}  // namespace

void AesCbc::FreeContext::operator()(evp_cipher_ctx_st* context) const { EVP_CIPHER_CTX_free(context); }

AesCbc::AesCbc(Direction direction, const unsigned char key[kKeySize], const unsigned char iv[kBlockSize])
    : context(EVP_CIPHER_CTX_new()) {
    const int encrypt = direction == Direction::encrypt ? 1 : 0;
    if (!context || EVP_CipherInit_ex(context.get(), aes128Cbc(), nullptr, key, iv, encrypt) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1)
        throw cipherUnavailable();
}

void AesCbc::process(unsigned char* out, const unsigned char* in, std::size_t n) {
    while (n > 0) {
        const std::size_t piece = n < kLargestUpdate ? n : kLargestUpdate;
        int written = 0;
        if (EVP_CipherUpdate(context.get(), out, &written, in, static_cast<int>(piece)) != 1 ||
            static_cast<std::size_t>(written) != piece)
            throw cipherUnavailable();
        out += piece;
        in += piece;
        n -= piece;
    }
}

void AesCbc::restart(const unsigned char iv[kBlockSize]) {
    // No cipher and no key: the schedule stays, only the chaining value is set.
    if (EVP_CipherInit_ex(context.get(), nullptr, nullptr, nullptr, iv, -1) != 1) throw cipherUnavailable();
}

}  // namespace securesocket
