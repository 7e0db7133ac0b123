// SPDX-License-Identifier: MIT
// The encrypted frame's formats on hostile input under the fixed session
// key, fed from memory: the length block (its padding, then its decimal
// text) and the body's padding. The first byte picks the mode:
//   0  raw: the rest is the stream, length block included
//   1  chosen length text: the next byte gives its size (0 to 16), then that
//      many bytes of text, which the peer encrypts into the length block;
//      the rest follows raw as the body
//   2  valid frames: the peer's frame of the rest as a message, twice
//   3  valid length, raw body: the rest is the body, announced with its own
//      size in a well-formed length block
//   4  truncated frame: the next byte picks where a valid frame of the rest
//      breaks off
// Every input is read twice, as receive reads it (the whole body decrypted,
// then its padding stripped) and as receiveAndCount does (only the last
// block decrypted, chained from the one before). They must agree: both fail
// with the same error or both succeed with the same length. Only
// SocketException may leave.
#include <cstring>

#include "AesCbc.h"
#include "Harness.h"
#include "WireFormat.h"

namespace {

using fuzzing::require;
using securesocket::AesCbc;
namespace wire = securesocket::wire;

enum Mode { kRaw, kChosenLengthText, kValidFrames, kRawBody, kTruncated, kModes };

constexpr std::size_t kBlock = wire::kBlockSize;

struct Outcome {
    bool failed = false;
    std::string error;
    std::size_t length = 0;
    std::string message;
};

std::string lengthBlockFor(std::size_t bodyLength) {
    return fuzzing::peer().aesEncrypt(wire::lengthText(bodyLength));
}

std::string validFrame(const std::string& message) {
    const std::string body = fuzzing::peer().aesEncrypt(message);
    return lengthBlockFor(body.size()) + body;
}

// What the peer sends, and the message that must come out when it is valid.
struct Scenario {
    Mode mode = kRaw;
    std::string stream;
    std::string message;
    int frames = 1;
};

Scenario scenarioFrom(fuzzing::Input& input) {
    Scenario s;
    s.mode = static_cast<Mode>(input.takeByte() % kModes);
    switch (s.mode) {
        case kRaw:
            s.stream = input.rest();
            break;
        case kChosenLengthText: {
            const std::string text = input.take(input.takeByte() % (kBlock + 1));
            s.stream = fuzzing::peer().aesEncrypt(text) + input.rest();
            break;
        }
        case kValidFrames:
            s.message = input.rest();
            s.frames = 2;
            s.stream = validFrame(s.message) + validFrame(s.message);
            break;
        case kRawBody: {
            const std::string body = input.rest();
            s.stream = lengthBlockFor(body.size()) + body;
            break;
        }
        case kTruncated: {
            const std::uint8_t cut = input.takeByte();
            const std::string frame = validFrame(input.rest());
            s.stream = frame.substr(0, cut * frame.size() / 256);
            break;
        }
        case kModes:
            break;
    }
    return s;
}

// The stream as the readers see it: a read past its end fails as a read
// from a connection that the peer closed.
class Stream {
public:
    explicit Stream(const std::string& bytes) : bytes(bytes) {}
    const unsigned char* take(std::size_t n) {
        if (bytes.size() - position < n) throw SocketException("TCP: Could not read from socket.");
        position += n;
        return reinterpret_cast<const unsigned char*>(bytes.data()) + position - n;
    }
    bool atEnd() const { return position == bytes.size(); }

private:
    const std::string& bytes;
    std::size_t position = 0;
};

std::size_t readBodyLength(Stream& stream, AesCbc& cipher) {
    unsigned char block[wire::kLengthBlockSize];
    cipher.process(block, stream.take(sizeof block), sizeof block);
    cipher.restart(fuzzing::kPeerIV);
    return wire::bodyLengthOf(block);
}

std::string readWholeMessage(Stream& stream) {
    AesCbc cipher(AesCbc::Direction::decrypt, fuzzing::kPeerKey, fuzzing::kPeerIV);
    const std::size_t bodyLength = readBodyLength(stream, cipher);
    // Taken before anything is allocated: a length the stream does not hold
    // fails as the read would.
    const unsigned char* ciphertext = stream.take(bodyLength);
    std::string body(bodyLength, '\0');
    cipher.process(reinterpret_cast<unsigned char*>(body.data()), ciphertext, bodyLength);
    wire::stripPadding(body);
    return body;
}

std::size_t readCountedLength(Stream& stream) {
    AesCbc cipher(AesCbc::Direction::decrypt, fuzzing::kPeerKey, fuzzing::kPeerIV);
    const std::size_t bodyLength = readBodyLength(stream, cipher);
    const unsigned char* body = stream.take(bodyLength);
    const unsigned char* beforeLast =
        bodyLength >= 2 * kBlock ? body + bodyLength - 2 * kBlock : fuzzing::kPeerIV;
    unsigned char last[kBlock];
    cipher.restart(beforeLast);
    cipher.process(last, body + bodyLength - kBlock, kBlock);
    return bodyLength - wire::padCount(last);
}

Outcome readWhole(const Scenario& s) {
    Outcome outcome;
    Stream stream(s.stream);
    for (int i = 0; i < s.frames && !outcome.failed; ++i)
        outcome.failed = fuzzing::throwsSocketException(
            [&] {
                outcome.message = readWholeMessage(stream);
                outcome.length = outcome.message.size();
            },
            &outcome.error);
    if (s.mode == kValidFrames) require(stream.atEnd(), "the frames were not read to their last byte");
    return outcome;
}

Outcome readCounted(const Scenario& s) {
    Outcome outcome;
    Stream stream(s.stream);
    for (int i = 0; i < s.frames && !outcome.failed; ++i)
        outcome.failed = fuzzing::throwsSocketException([&] { outcome.length = readCountedLength(stream); },
                                                        &outcome.error);
    if (s.mode == kValidFrames)
        require(stream.atEnd(), "the counted frames were not read to their last byte");
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::Input input(data, size);
    const Scenario scenario = scenarioFrom(input);
    const Outcome whole = readWhole(scenario);
    const Outcome counted = readCounted(scenario);

    require(whole.failed == counted.failed,
            "the whole and the counting reader disagree: whole " +
                (whole.failed ? "failed (" + whole.error + ")" : "succeeded") + ", counting " +
                (counted.failed ? "failed (" + counted.error + ")" : "succeeded"));
    if (!whole.failed)
        require(whole.length == counted.length,
                "the whole and the counting reader disagree on the message length: " +
                    std::to_string(whole.length) + " and " + std::to_string(counted.length));
    else
        require(whole.error == counted.error, "the whole and the counting reader fail differently: \"" +
                                                  whole.error + "\" and \"" + counted.error + "\"");

    if (scenario.mode == kValidFrames)
        require(!whole.failed && whole.message == scenario.message,
                "a valid frame was refused or changed: " + whole.error);
    if (scenario.mode == kTruncated) require(whole.failed, "a frame that breaks off was accepted");
    return 0;
}
