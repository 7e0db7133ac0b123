// SPDX-License-Identifier: MIT
// The encrypted frame's reader, the library's FrameDecoder that receive and
// receiveAndCount run, on hostile input under the fixed session key, fed
// from memory. The first byte picks the mode:
//   0  raw: the rest is the stream, length block included
//   1  chosen length text: the next byte gives its size (0 to 16), then that
//      many bytes of text, which the peer encrypts into the length block;
//      the rest follows raw as the body
//   2  valid frames: the peer's frame of the rest as a message, twice
//   3  valid length, raw body: the rest is the body, announced with its own
//      size in a well-formed length block
//   4  truncated frame: the next byte picks where a valid frame of the rest
//      breaks off
// Every stream is read twice, kept whole and counted (only the last block
// decrypted), one reader fed the stream at once and the other in small
// pieces. They must agree: both fail with the same error or both succeed
// with the same length; a valid frame comes out as it went in. Only
// SocketException may leave.
#include <algorithm>

#include "FrameDecoder.h"
#include "Harness.h"
#include "SessionKeys.h"
#include "SocketParts.h"
#include "WireFormat.h"

namespace {

using fuzzing::require;
using securesocket::FrameDecoder;
namespace wire = securesocket::wire;

enum Mode { kRaw, kChosenLengthText, kValidFrames, kRawBody, kTruncated, kModes };

constexpr std::size_t kBlock = wire::kBlockSize;

struct Outcome {
    bool failed = false;
    std::string error;
    std::size_t length = 0;
    std::string message;
};

// One padded CBC message as the peer sends it.
std::string encryptedByPeer(const std::string& plaintext) {
    return securesocket::encryptMessage(securesocket::partsOf(fuzzing::peer()).channel.keys().send,
                                        plaintext);
}

std::string lengthBlockFor(std::size_t bodyLength) { return encryptedByPeer(wire::lengthText(bodyLength)); }

std::string validFrame(const std::string& message) {
    const std::string body = encryptedByPeer(message);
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
            s.stream = encryptedByPeer(text) + input.rest();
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

// Feeds the stream to a decoder piece by piece until it has read the given
// number of frames; a stream that ends first fails as a read from a
// connection that the peer closed.
Outcome readFrames(const Scenario& s, FrameDecoder::Mode mode, std::size_t piece) {
    FrameDecoder decoder(fuzzing::kPeerKey, fuzzing::kPeerIV, mode);
    Outcome outcome;
    const auto* bytes = reinterpret_cast<const unsigned char*>(s.stream.data());
    std::size_t position = 0;
    int frames = 0;
    while (frames < s.frames) {
        const std::size_t offered = std::min(piece, s.stream.size() - position);
        std::size_t used = 0;
        const FrameDecoder::Step step = decoder.feed(bytes + position, offered, used);
        require(used <= offered, "the decoder took more bytes than it was given");
        position += used;
        if (step == FrameDecoder::Step::refused) {
            outcome.failed = true;
            outcome.error = decoder.refusal();
            return outcome;
        }
        if (step == FrameDecoder::Step::message) {
            outcome.length = decoder.messageLength();
            outcome.message = decoder.takeMessage();
            ++frames;
            continue;
        }
        require(used == offered, "the decoder asked for more while bytes were left");
        if (position == s.stream.size()) {
            outcome.failed = true;
            outcome.error = "TCP: Could not read from socket.";
            return outcome;
        }
    }
    if (s.mode == kValidFrames)
        require(position == s.stream.size(), "the frames were not read to their last byte");
    return outcome;
}

void requireSame(const Outcome& a, const Outcome& b, const char* what) {
    require(a.failed == b.failed, std::string(what) +
                                      " disagree: " + (a.failed ? "failed (" + a.error + ")" : "succeeded") +
                                      " and " + (b.failed ? "failed (" + b.error + ")" : "succeeded"));
    if (a.failed)
        require(a.error == b.error,
                std::string(what) + " fail differently: \"" + a.error + "\" and \"" + b.error + "\"");
    else
        require(a.length == b.length, std::string(what) + " disagree on the message length: " +
                                          std::to_string(a.length) + " and " + std::to_string(b.length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::Input input(data, size);
    const Scenario scenario = scenarioFrom(input);
    // One reader takes the stream at once, the other in pieces of 1 to 37
    // bytes, which cut blocks and pieces at every offset; which one is which
    // changes with the input.
    const std::size_t piece = 1 + scenario.stream.size() % 37;
    const std::size_t all = scenario.stream.size() + 1;
    const bool keptAtOnce = scenario.stream.size() % 2 == 0;
    const Outcome whole = readFrames(scenario, FrameDecoder::Mode::keep, keptAtOnce ? all : piece);
    const Outcome counted = readFrames(scenario, FrameDecoder::Mode::count, keptAtOnce ? piece : all);

    requireSame(whole, counted, "the whole and the counting reader");
    if (!whole.failed) require(whole.length == whole.message.size(), "the kept message is not its length");

    if (scenario.mode == kValidFrames)
        require(!whole.failed && whole.message == scenario.message,
                "a valid frame was refused or changed: " + whole.error);
    if (scenario.mode == kTruncated) require(whole.failed, "a frame that breaks off was accepted");
    return 0;
}
