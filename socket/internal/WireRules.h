// SPDX-License-Identifier: MIT
// The wire formats' refusals as the library's own code meets them: the
// same rules as WireFormat.h, with a refusal thrown as the Failure that
// carries its message. The installed functions of WireFormat.h are these,
// turned into SocketException at their boundary. Not part of the library's
// interface.
#pragma once

#include <cstddef>
#include <string>

#include "Failure.h"
#include "WireFormat.h"

// Outside securesocket::wire, whose every name the shared library exports.
namespace securesocket::wirerules {

// The plain-frame header's rule, over the state of whoever holds it: true
// once c is the terminator; throws "TCP: Invalid frame header." or "TCP:
// Frame too long.".
bool takeHeaderByte(char c, long long maxLength, std::size_t& size, long long& length, bool& pastDigits);

// PlainFrameHeader for the library's readers, which see its refusals as
// Failures.
class PlainHeader {
public:
    explicit PlainHeader(long long maxLength) : maxLength(maxLength) {}
    bool take(char c) { return takeHeaderByte(c, maxLength, size, length, pastDigits); }
    std::size_t payloadLength() const { return static_cast<std::size_t>(length); }

private:
    long long maxLength;
    std::size_t size = 0;
    long long length = 0;
    bool pastDigits = false;
};

wire::SessionKey sessionKeyFrom(const std::string& plaintext);
std::size_t padCount(const unsigned char finalBlock[wire::kBlockSize]);
void requireWholeBlocks(std::size_t size);
void stripPadding(std::string& decrypted);
std::size_t bodyLengthOf(const unsigned char decryptedLengthBlock[wire::kLengthBlockSize]);

}  // namespace securesocket::wirerules
