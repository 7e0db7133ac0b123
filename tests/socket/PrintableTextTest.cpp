// SPDX-License-Identifier: MIT
// Outside text as the logs and the console show it: one line, no byte that a
// terminal would act on, everything else as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TCPSocket.h"

namespace {

struct Case {
    const char* what;
    std::string text;
    std::string shown;
};

std::string allBytesFrom(int first, int last) {
    std::string bytes;
    for (int b = first; b <= last; ++b) bytes += static_cast<char>(b);
    return bytes;
}

}  // namespace

TEST(PrintableTextTest, ControlBytesBecomeEscapesAndEverythingElseStays) {
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"plain text", "hello, world", "hello, world"},
        {"line end", "a\nb", "a\\nb"},
        {"carriage return", "a\rb", "a\\rb"},
        {"tab", "a\tb", "a\\tb"},
        {"zero byte", std::string("a\0b", 3), "a\\x00b"},
        {"escape sequence", "\x1b[2J", "\\x1b[2J"},
        {"bell and backspace", "\a\b", "\\x07\\x08"},
        {"last control byte", "\x1f", "\\x1f"},
        {"delete", "\x7f", "\\x7f"},
        {"blank, the first printable byte", " ", " "},
        {"tilde, the last printable ASCII byte", "~", "~"},
        {"backslash stays a backslash", "C:\\new\\table", "C:\\new\\table"},
        {"text that looks like an escape", "\\n", "\\n"},
        {"UTF-8 text", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac"},
        {"bytes above 0x7f", "\x80\x9b\xff", "\x80\x9b\xff"},
        {"forged log lines", "hi\nTCP: Worker 3: connection terminated\nTCP: Exiting!\x1b[2J",
         "hi\\nTCP: Worker 3: connection terminated\\nTCP: Exiting!\\x1b[2J"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(printableText(c.text), c.shown);
    }
}

TEST(PrintableTextTest, NoByteBelowBlankOrDeleteIsLeft) {
    const std::string shown = printableText(allBytesFrom(0, 255));
    for (char c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(byte >= 0x20 && byte != 0x7f) << "byte " << int(byte) << " left as it is";
    }
    EXPECT_EQ(shown.substr(0, 12), "\\x00\\x01\\x02");
    EXPECT_EQ(printableText(allBytesFrom(0x20, 0x7e)), allBytesFrom(0x20, 0x7e));
}
