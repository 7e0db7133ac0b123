// The wire protocol's fixed numbers that more than one layer needs. Peers
// that exist speak them: none of them may change.
#pragma once

#include <cstddef>

namespace protocol {

// Every RSA modulus of the exchange is exactly this long, so that the
// session-key block has one size.
constexpr unsigned int kModulusBits = 1024;
constexpr long kPublicExponent = 17;
// One RSAES-OAEP ciphertext under such a key, as long as the modulus.
constexpr int kSessionKeyBlockSize = kModulusBits / 8;
// The encrypted frames' cipher block: the length block is one, every body a
// whole number of them.
constexpr std::size_t kAesBlockSize = 16;

}  // namespace protocol
