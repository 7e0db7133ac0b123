// SPDX-License-Identifier: MIT
// Outside text as the logs and the console show it: one line, no byte that a
// terminal would act on, everything else as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TCPSocket.h"

namespace {

// The texts are std::string and not pointers because a case may hold a zero byte, which is why
// that one is built with its length.
struct Case {
    const char* what;
    std::string text;
    std::string shown;
};

// Both ends are included. The counter is an int because an unsigned char would wrap from 255 to 0
// and never pass a last of 255.
std::string allBytesFrom(int first, int last) {
    std::string bytes;
    for (int b = first; b <= last; ++b) bytes += static_cast<char>(b);
    return bytes;
}

}  // namespace

TEST(PrintableTextTest, ControlsBackslashesAndBadUtf8BecomeEscapesAndEverythingElseStays) {
    // Some literals are split before a "b" because a hex escape takes in every hex digit that
    // follows: "\xa8b" would be read as one number.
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
        {"a backslash is doubled", "C:\\new\\table", "C:\\\\new\\\\table"},
        {"text that looks like an escape", "\\n", "\\\\n"},
        {"UTF-8 text in several scripts",
         "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xd0\xbc\xd0\xb8\xd1\x80 \xe4\xb8\xad \xf0\x9f\x98\x80",
         "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xd0\xbc\xd0\xb8\xd1\x80 \xe4\xb8\xad \xf0\x9f\x98\x80"},
        {"raw bytes that are no UTF-8", "\x80\x9b\xff", "\\x80\\x9b\\xff"},
        {"C1 controls in UTF-8", "\xc2\x80\xc2\x9b[2J\xc2\x9f", "\\u0080\\u009b[2J\\u009f"},
        {"the first code point past C1", "\xc2\xa0", "\xc2\xa0"},
        {"line and paragraph separators",
         "a\xe2\x80\xa8"
         "b\xe2\x80\xa9",
         "a\\u2028b\\u2029"},
        {"bidirectional embeddings and overrides", "\xe2\x80\xaa\xe2\x80\xae", "\\u202a\\u202e"},
        {"bidirectional isolates", "\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069"},
        {"the Arabic letter mark", "\xd8\x9c", "\\u061c"},
        {"the left-to-right and right-to-left marks",
         "a\xe2\x80\x8e"
         "b\xe2\x80\x8f",
         "a\\u200eb\\u200f"},
        {"neighbours of the Arabic letter mark", "\xd8\x9b\xd8\x9d", "\xd8\x9b\xd8\x9d"},
        {"neighbours of the marks", "\xe2\x80\x8d\xe2\x80\x90", "\xe2\x80\x8d\xe2\x80\x90"},
        {"neighbours of the controls", "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
         "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
        {"an overlong form", "\xc0\xaf", "\\xc0\\xaf"},
        {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"a sequence cut off", "ok\xe2\x82", "ok\\xe2\\x82"},
        {"forged log lines", "hi\nTCP: Worker 3: connection terminated\nTCP: Exiting!\x1b[2J",
         "hi\\nTCP: Worker 3: connection terminated\\nTCP: Exiting!\\x1b[2J"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(printableText(c.text), c.shown);
    }
}

TEST(PrintableTextTest, NoByteBelowBlankOrDeleteIsLeft) {
    // In rising order no byte from 0x80 up forms valid UTF-8: 0x80 to 0xbf have no lead byte
    // before them, and each later byte is followed by no continuation byte.
    const std::string shown = printableText(allBytesFrom(0, 255));
    for (char c : shown) {
        // A plain char may be signed, and a byte from 0x80 up would then be negative and fail the
        // comparison with 0x20.
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(byte >= 0x20 && byte != 0x7f) << "byte " << int(byte) << " left as it is";
    }
    // Three escapes of four characters each make the 12.
    EXPECT_EQ(shown.substr(0, 12), "\\x00\\x01\\x02");
    const std::string printable = allBytesFrom(0x20, 0x7e);
    std::string shownPrintable = printable;
    // The range holds exactly one backslash, so a single replacement gives the whole expected
    // text.
    shownPrintable.replace(printable.find('\\'), 1, "\\\\");
    EXPECT_EQ(printableText(printable), shownPrintable);
}
