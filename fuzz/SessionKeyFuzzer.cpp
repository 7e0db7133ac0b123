// SPDX-License-Identifier: MIT
// The session-key block on hostile input, unwrapped with the fixed private
// key by the step receiveSessionKey runs: rsaDecrypt, then the key and IV
// taken from the plaintext by position. The first byte picks the mode:
//   even  the rest is the raw stream where the 128-byte block belongs
//   odd   the rest (up to the 86 bytes that OAEP can carry in a 1024-bit
//         block) is the plaintext, wrapped under the fixed public key, so
//         that mutations reach what happens after a successful decryption
// Only SocketException may leave. In the second mode a plaintext of 33 bytes
// or more must be taken by position, key = bytes 0 to 15 and IV = bytes 17
// to 32, and a shorter one refused; packing that key and IV again gives the
// plaintext's first 33 bytes with a blank between them.
#include <cstring>

#include "Harness.h"
#include "RandomSource.h"
#include "SocketParts.h"
#include "WireFormat.h"

namespace {

using fuzzing::require;
namespace wire = securesocket::wire;

constexpr std::size_t kOaepCapacity = wire::kSessionKeyBlockSize - 2 * 20 - 2;

bool sameBytes(const unsigned char* bytes, const std::string& text, std::size_t offset) {
    return std::memcmp(bytes, text.data() + offset, wire::kSessionKeySize) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::Input input(data, size);
    const bool wrapped = input.takeByte() % 2 == 1;

    std::string stream;
    std::string plaintext;
    if (wrapped) {
        plaintext = input.take(kOaepCapacity);
        stream = fuzzing::wrapForFixedKey(plaintext);
        require(stream.size() == wire::kSessionKeyBlockSize, "harness: the wrapped block is not 128 bytes");
    } else {
        stream = input.rest();
    }
    // The reader takes the block's 128 bytes and not one more; a stream that
    // ends before them fails the read.
    if (stream.size() < wire::kSessionKeyBlockSize) return 0;
    const std::string block = stream.substr(0, wire::kSessionKeyBlockSize);

    wire::SessionKey unwrapped{};
    std::string error;
    const bool rejected = fuzzing::throwsSocketException(
        [&] {
            unwrapped =
                securesocket::partsOf(fuzzing::peer()).keys().unwrap(block, securesocket::threadRandom());
        },
        &error);
    if (!wrapped) return 0;

    const bool carriesKey = plaintext.size() >= wire::kSessionKeyPlaintextSize;
    require(rejected != carriesKey, carriesKey
                                        ? "a well-formed session-key block was refused: " + error
                                        : "a block with fewer than 33 bytes of plaintext was accepted");
    if (!carriesKey) return 0;
    require(
        sameBytes(unwrapped.key, plaintext, 0) && sameBytes(unwrapped.iv, plaintext, wire::kSessionIVOffset),
        "the key and IV were not taken from their positions in the plaintext");
    const std::string packed = wire::sessionKeyPlaintext(unwrapped.key, unwrapped.iv);
    require(packed.compare(0, wire::kSessionKeySize, plaintext, 0, wire::kSessionKeySize) == 0 &&
                packed[wire::kSessionKeySize] == ' ' &&
                packed.compare(wire::kSessionIVOffset, wire::kSessionKeySize, plaintext,
                               wire::kSessionIVOffset, wire::kSessionKeySize) == 0,
            "packing the unwrapped key and IV does not give them back");
    return 0;
}
