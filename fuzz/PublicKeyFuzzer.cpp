// SPDX-License-Identifier: MIT
// The public-key message on hostile input. The first byte picks the mode:
//   even  the rest is the raw stream (frame header included), read as
//         receivePublicKey reads it: a plain-frame header with the public-key
//         limit, then the payload
//   odd   the rest is the key text itself, so that mutations go to the number
//         parsing and the validation rather than to the frame header
// Nothing may leave the parser. A text it accepts is exactly the text the
// library writes for that key, and a key it accepts and that passes the key
// check wraps a session key into exactly one 128-byte block, as the next step
// of the exchange needs.
#include <cryptopp/oaep.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>

#include <optional>

#include "Harness.h"
#include "WireFormat.h"

namespace {

using fuzzing::require;
namespace wire = securesocket::wire;

// The payload of the frame at the start of stream, or nothing when the
// header is refused or the stream ends first.
std::optional<std::string> framedText(const std::string& stream) {
    wire::PlainFrameHeader header(TCPSocket::kMaxPublicKeyMessage);
    std::size_t taken = 0;
    bool complete = false;
    const bool refused = fuzzing::throwsSocketException([&] {
        while (!complete && taken < stream.size()) complete = header.take(stream[taken++]);
    });
    if (refused || !complete || stream.size() - taken < header.payloadLength()) return std::nullopt;
    return stream.substr(taken, header.payloadLength());
}

bool passesKeyCheck(const CryptoPP::RSAFunction& key) {
    static CryptoPP::AutoSeededRandomPool rng;
    try {
        return key.Validate(rng, 1);
    } catch (...) {
        // Whatever the text holds, a key that cannot even be checked is refused.
        return false;
    }
}

void checkAcceptedKey(const std::string& text, const CryptoPP::RSAFunction& key) {
    require(wire::publicKeyText(key) == text, "a text other than the library's own spelling was accepted");
    require(key.GetModulus().BitCount() == wire::kModulusBits, "a key of another size was accepted");
    if (!passesKeyCheck(key)) return;
    using Encryptor = CryptoPP::RSAES<CryptoPP::OAEP<CryptoPP::SHA1, CryptoPP::P1363_MGF1>>::Encryptor;
    const Encryptor encryptor(key);
    require(encryptor.CiphertextLength(wire::kSessionKeyPlaintextSize) == wire::kSessionKeyBlockSize,
            "an accepted key does not wrap the session key into one 128-byte block");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::Input input(data, size);
    const bool textOnly = input.takeByte() % 2 == 1;
    const std::string bytes = input.rest();
    const std::optional<std::string> text = textOnly ? bytes : framedText(bytes);
    if (!text) return 0;

    std::optional<CryptoPP::RSAFunction> key;
    try {
        key = parsePublicKeyMessage(*text);
    } catch (...) {
        fuzzing::fail("parsePublicKeyMessage threw instead of returning nothing");
    }
    if (key) checkAcceptedKey(*text, *key);
    return 0;
}
