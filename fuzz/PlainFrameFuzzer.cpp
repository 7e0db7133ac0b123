// receivePlain on a hostile byte stream: the whole input is what the peer sends.
//
// Besides not crashing, a frame that is accepted must be exactly the bytes
// after the first zero byte, as long as its header's leading number says,
// and the reader must leave every byte after it on the stream.
#include <algorithm>
#include <cctype>

#include "Harness.h"

namespace {

// The number that the leading digits of a header spell, capped so that it
// cannot overflow: anything this large is refused anyway.
long long leadingNumber(const std::string& header) {
    long long value = 0;
    for (char c : header) {
        if (!std::isdigit(static_cast<unsigned char>(c))) break;
        value = std::min(value * 10 + (c - '0'), 1LL << 40);
    }
    return value;
}

void checkAcceptedFrame(const std::string& stream, const std::string& message, TCPSocket& reader) {
    const std::size_t terminator = stream.find('\0');
    fuzzing::require(terminator != std::string::npos, "a frame without a terminator was accepted");
    const std::string header = stream.substr(0, terminator);
    fuzzing::require(static_cast<long long>(message.size()) == leadingNumber(header),
                     "the payload length differs from the header's number");
    const std::size_t consumed = terminator + 1 + message.size();
    fuzzing::require(consumed <= stream.size(), "a payload longer than the stream was returned");
    fuzzing::require(stream.compare(terminator + 1, message.size(), message) == 0,
                     "the payload is not the bytes after the terminator");

    // Not one byte beyond the frame may have been read.
    std::string after(stream.size() - consumed, '\0');
    const bool lost = fuzzing::throwsSocketException(
        [&] { reader.readExact(after.data(), static_cast<int>(after.size())); });
    fuzzing::require(!lost && after == stream.substr(consumed),
                     "bytes after the frame were consumed by receivePlain");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string stream(reinterpret_cast<const char*>(data), size);
    fuzzing::Channel::get().run(stream, [&](TCPSocket& reader) {
        std::string message = "held before the call";
        const bool rejected = fuzzing::throwsSocketException([&] { reader.receivePlain(message); });
        if (rejected)
            fuzzing::require(message.empty(), "a failed receivePlain left text in the output");
        else
            checkAcceptedFrame(stream, message, reader);
    });
    return 0;
}
