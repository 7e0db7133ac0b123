// SPDX-License-Identifier: MIT
// The plain-frame header on hostile bytes, fed one at a time as the reader
// does: the whole input is what the peer sends.
//
// Besides not throwing anything but SocketException, the header must decide
// at the right byte: an accepted frame ends at the first zero byte and is as
// long as its header's leading number says, a refusal comes no later than
// that zero byte, and "Frame too long." comes at the very digit that takes
// the number past the limit. A header in the form plainFrame writes, with
// the payload after it, is exactly what plainFrame makes of that payload.
#include <algorithm>
#include <cctype>

#include "Harness.h"
#include "WireFormat.h"

namespace {

using fuzzing::require;
namespace wire = securesocket::wire;

constexpr long long kLimit = TCPSocket::kMaxPlainFrame;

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

bool isCanonical(const std::string& header) {
    return !header.empty() && (header == "0" || header[0] != '0') &&
           std::all_of(header.begin(), header.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

void checkRefusal(const std::string& stream, std::size_t taken, const std::string& error) {
    const std::size_t terminator = stream.find('\0');
    require(terminator == std::string::npos || taken <= terminator + 1,
            "the header was refused only after its terminator");
    if (error == "TCP: Frame too long.") {
        require(leadingNumber(stream.substr(0, taken)) > kLimit, "a length within the limit was refused");
        require(leadingNumber(stream.substr(0, taken - 1)) <= kLimit,
                "a length past the limit was refused a byte late");
    }
}

void checkAcceptedFrame(const std::string& stream, std::size_t taken, std::size_t length) {
    const std::size_t terminator = stream.find('\0');
    require(terminator + 1 == taken, "the header did not end at the first zero byte");
    const std::string header = stream.substr(0, terminator);
    require(static_cast<long long>(length) == leadingNumber(header),
            "the payload length differs from the header's number");
    require(static_cast<long long>(length) <= kLimit, "a payload longer than the limit was accepted");
    if (isCanonical(header) && taken + length <= stream.size())
        require(wire::plainFrame(stream.substr(taken, length)) == stream.substr(0, taken + length),
                "plainFrame does not write the frame that was read");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string stream(reinterpret_cast<const char*>(data), size);
    wire::PlainFrameHeader header(kLimit);
    std::size_t taken = 0;
    bool complete = false;
    std::string error;
    const bool refused = fuzzing::throwsSocketException(
        [&] {
            while (!complete && taken < stream.size()) complete = header.take(stream[taken++]);
        },
        &error);
    if (refused)
        checkRefusal(stream, taken, error);
    else if (complete)
        checkAcceptedFrame(stream, taken, header.payloadLength());
    else
        require(stream.find('\0') == std::string::npos, "a terminator went by without ending the header");
    return 0;
}
