// SPDX-License-Identifier: MIT
// Outside text shown on a console or in a log: one line, inert.
#include <string>
#include <string_view>

#include "TCPSocket.h"

namespace {

bool isControl(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

void appendEscape(std::string& out, unsigned char byte) {
    static const char kHex[] = "0123456789abcdef";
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
        default:
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
    }
}

}  // namespace

std::string printableText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (isControl(byte))
            appendEscape(out, byte);
        else
            out += c;
    }
    return out;
}
