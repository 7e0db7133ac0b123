// SPDX-License-Identifier: MIT
// Outside text shown on a console or in a log: one line, inert, and read back
// one way only. Every escape starts with a backslash, so a backslash of the
// text is escaped too; otherwise a typed "\n" would look like a line end.
#include <cstdint>
#include <string>
#include <string_view>

#include "Internal.h"
#include "TCPSocket.h"

namespace {

bool isControl(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

void appendByteEscape(std::string& out, unsigned char byte) {
    switch (byte) {
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\\':
            out += "\\\\";
            return;
        default:
            out += "\\x";
            securesocket::appendHex(out, &byte, 1);
    }
}

// Code points that valid UTF-8 may carry but that would still act on the
// reader: C1 controls, the line and paragraph separators, and the controls
// that reorder text for display (the Arabic letter mark, the left-to-right
// and right-to-left marks, the embeddings, overrides and isolates).
bool isInvisibleControl(std::uint32_t point) {
    return (point >= 0x80 && point <= 0x9f) || point == 0x061c || point == 0x200e || point == 0x200f ||
           (point >= 0x2028 && point <= 0x202e) || (point >= 0x2066 && point <= 0x2069);
}

// Four digits: every code point escaped this way is below U+10000.
void appendCodePointEscape(std::string& out, std::uint32_t point) {
    const unsigned char bytes[2] = {static_cast<unsigned char>(point >> 8),
                                    static_cast<unsigned char>(point)};
    out += "\\u";
    securesocket::appendHex(out, bytes, sizeof bytes);
}

// The length of the well-formed UTF-8 sequence of two bytes or more at the
// start of text, with its code point; 0 when there is none (a stray
// continuation byte, an overlong form, a surrogate, beyond U+10FFFF, cut off).
std::size_t multiByteSequence(std::string_view text, std::uint32_t& point) {
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length;
    std::uint32_t lowest;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2, lowest = 0x80, point = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3, lowest = 0x800, point = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4, lowest = 0x10000, point = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xc0) != 0x80) return 0;
        point = (point << 6) | (next & 0x3f);
    }
    if (point < lowest || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return 0;
    return length;
}

}  // namespace

void securesocket::appendHex(std::string& out, const void* bytes, std::size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    const auto* byte = static_cast<const unsigned char*>(bytes);
    for (std::size_t i = 0; i < size; ++i) {
        out += kDigits[byte[i] >> 4];
        out += kDigits[byte[i] & 0x0f];
    }
}

std::string printableText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t position = 0;
    while (position < text.size()) {
        const auto byte = static_cast<unsigned char>(text[position]);
        if (byte < 0x80) {
            if (isControl(byte) || byte == '\\')
                appendByteEscape(out, byte);
            else
                out += static_cast<char>(byte);
            ++position;
            continue;
        }
        std::uint32_t point = 0;
        const std::size_t length = multiByteSequence(text.substr(position), point);
        if (length == 0) {
            appendByteEscape(out, byte);
            ++position;
        } else {
            if (isInvisibleControl(point))
                appendCodePointEscape(out, point);
            else
                out.append(text.substr(position, length));
            position += length;
        }
    }
    return out;
}
