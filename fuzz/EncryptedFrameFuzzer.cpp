// The encrypted-frame readers, receive and receiveAndCount, on hostile input
// under the fixed session key. The first byte picks the mode:
//   0  raw: the rest is the stream, length block included
//   1  chosen length text: the next byte gives its size (0 to 16), then that
//      many bytes of text, which the peer encrypts into the length block;
//      the rest follows raw as the body
//   2  valid frames: the peer sends the rest as a message, twice
//   3  valid length, raw body: the rest is the body, announced with its own
//      size in a well-formed length block
//   4  truncated frame: the next byte picks where a valid frame of the rest
//      breaks off
// Every input is read once by each reader, each on its own connection. They
// must agree: both fail or both succeed with the same length. A failed
// receive leaves the caller's string alone; only SocketException may leave.
#include "Harness.h"

namespace {

using fuzzing::require;

enum Mode { kRaw, kChosenLengthText, kValidFrames, kRawBody, kTruncated, kModes };

constexpr std::size_t kBlock = 16;
const std::string kUntouched = "held before the call";

struct Outcome {
    bool failed = false;
    std::string error;
    std::size_t length = 0;
};

std::string lengthBlockFor(std::size_t bodyLength) {
    return fuzzing::Channel::get().peer().aesEncrypt(std::to_string(bodyLength));
}

std::string validFrame(const std::string& message) {
    const std::string body = fuzzing::Channel::get().peer().aesEncrypt(message);
    return lengthBlockFor(body.size()) + body;
}

bool atEndOfStream(TCPSocket& reader) {
    char extra;
    return fuzzing::throwsSocketException([&] { reader.readExact(&extra, 1); });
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
            s.stream = fuzzing::Channel::get().peer().aesEncrypt(text) + input.rest();
            break;
        }
        case kValidFrames:
            s.message = input.rest();
            s.frames = 2;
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

void writeScenario(const Scenario& s, TCPSocket& peer) {
    if (s.mode == kValidFrames) {
        for (int i = 0; i < s.frames; ++i) peer.send(s.message);
    } else {
        peer.writeExact(s.stream.data(), static_cast<int>(s.stream.size()));
    }
}

Outcome readWhole(const Scenario& s) {
    Outcome outcome;
    fuzzing::Channel::get().run(
        [&](TCPSocket& peer) { writeScenario(s, peer); },
        [&](TCPSocket& reader) {
            for (int i = 0; i < s.frames && !outcome.failed; ++i) {
                std::string message = kUntouched;
                outcome.failed =
                    fuzzing::throwsSocketException([&] { reader.receive(message); }, &outcome.error);
                if (outcome.failed) {
                    require(message == kUntouched, "a failed receive changed the caller's string");
                } else {
                    outcome.length = message.size();
                    if (s.mode == kValidFrames)
                        require(message == s.message, "receive returned another message than was sent");
                }
            }
            if (s.mode == kValidFrames)
                require(atEndOfStream(reader), "receive left bytes of its frames unread");
        });
    return outcome;
}

Outcome readCounted(const Scenario& s) {
    Outcome outcome;
    fuzzing::Channel::get().run(
        [&](TCPSocket& peer) { writeScenario(s, peer); },
        [&](TCPSocket& reader) {
            for (int i = 0; i < s.frames && !outcome.failed; ++i)
                outcome.failed = fuzzing::throwsSocketException(
                    [&] { outcome.length = reader.receiveAndCount(); }, &outcome.error);
            if (s.mode == kValidFrames)
                require(atEndOfStream(reader), "receiveAndCount left bytes of its frames unread");
        });
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::Input input(data, size);
    const Scenario scenario = scenarioFrom(input);
    const Outcome whole = readWhole(scenario);
    const Outcome counted = readCounted(scenario);

    require(whole.failed == counted.failed,
            "receive and receiveAndCount disagree: receive " +
                (whole.failed ? "failed (" + whole.error + ")" : "succeeded") + ", receiveAndCount " +
                (counted.failed ? "failed (" + counted.error + ")" : "succeeded"));
    if (!whole.failed)
        require(whole.length == counted.length,
                "receive and receiveAndCount disagree on the message length: " +
                    std::to_string(whole.length) + " and " + std::to_string(counted.length));
    else
        require(whole.error == counted.error, "receive and receiveAndCount fail differently: \"" +
                                                  whole.error + "\" and \"" + counted.error + "\"");

    if (scenario.mode == kValidFrames)
        require(!whole.failed && whole.length == scenario.message.size(),
                "a valid frame was refused: " + whole.error);
    if (scenario.mode == kTruncated) require(whole.failed, "a frame that breaks off was accepted");
    return 0;
}
