// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <sstream>

#include "CommandWords.h"
#include "Console.h"

namespace {

// What is left of the input once an answer has been read.
std::string rest(std::istream& in) {
    in.clear();
    // The buffer iterator hands over blanks and line ends as they stand, where >> would skip them,
    // so the left columns below can tell "\n" from "". It also uses the input up: call it last.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each row gives the outcome, the number and what stays unread. The number only has to fit an int,
// so -1 and 70000 are ok here and refusing them is not readPort's part; 99999999999 is too large
// for an int and counts as no number.
TEST(ReadPort, TakesANumberAndSkipsExactlyOneCharacterOrOneCrLf) {
    struct Case {
        const char* input;
        Answer answer;
        int port;
        const char* left;
    } cases[] = {
        {"5000\nhello\n", Answer::ok, 5000, "hello\n"},
        {"5000 \n", Answer::ok, 5000, "\n"},               // the blank is skipped, the line end stays
        {"5000\r\nhello\n", Answer::ok, 5000, "hello\n"},  // a CR LF is one line end
        {"5000\r\r\n", Answer::ok, 5000, "\r\n"},
        {"  5000\n", Answer::ok, 5000, ""},
        {"5000", Answer::ok, 5000, ""},
        {"-1\n", Answer::ok, -1, ""},
        {"70000\n", Answer::ok, 70000, ""},
        {"five\n", Answer::notANumber, 0, "five\n"},
        {"99999999999\n", Answer::notANumber, 0, "\n"},
        {"", Answer::endOfInput, 0, ""},
        {" \n ", Answer::endOfInput, 0, ""},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.input);
        int port = 0;
        Answer answer = readPort(in, port);
        EXPECT_EQ(answer, c.answer) << c.input;
        if (answer == Answer::ok) {
            EXPECT_EQ(port, c.port) << c.input;
        }
        // What a refused port leaves unread is not part of this contract; the left column binds
        // the ok and endOfInput rows.
        if (answer != Answer::notANumber) {
            EXPECT_EQ(rest(in), c.left) << c.input;
        }
    }
}

// The blank after the host stays in the input for readPort, which skips it before the digits just
// as it skips a line end.
TEST(ReadHost, TakesOneWordSoHostAndPortMayShareALine) {
    std::istringstream in("  127.0.0.1 5000\n");
    std::string host;
    int port = 0;
    ASSERT_EQ(readHost(in, host), Answer::ok);
    ASSERT_EQ(readPort(in, port), Answer::ok);
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_EQ(port, 5000);

    // Blanks and line ends alone are no answer: the end is reported instead of an empty host.
    std::istringstream empty(" \n\n");
    EXPECT_EQ(readHost(empty, host), Answer::endOfInput);
}

TEST(ReadCommand, GivesWholeLinesWithoutATrailingCarriageReturnAndExitAtTheEndOfInput) {
    // Only the one CR before the line end goes: a CR inside a line, or a
    // second one, is the user's text.
    std::istringstream in("hello world\n\n exit \ntest\r\nexit\r\na\rb\r\r\n\r\nlast line without end");
    // One string serves all the calls, so each of them has to replace what the call before left in
    // it.
    std::string line;
    // The input holds eight lines and the list ten entries: the last two reads come after the end,
    // and each must give the exit command again.
    for (const char* expected : {"hello world", "", " exit ", "test", "exit", "a\rb\r", "",
                                 "last line without end", kExitCommand, kExitCommand}) {
        readCommand(in, line);
        EXPECT_EQ(line, expected);
    }
}

// One whole line is the answer, whatever it holds: what it refuses is said,
// never left for the next prompt.
TEST(ReadSize, TakesOneWholeLineAndRefusesWhatIsNoSizeToSend) {
    struct Case {
        const char* input;
        Answer answer;
        double size;
        const char* refusal;
        const char* left;
    } cases[] = {
        {"1\nnext\n", Answer::ok, 1, "", "next\n"},
        {"0.0000015\n", Answer::ok, 0.0000015, "", ""},
        {"0\n", Answer::ok, 0, "", ""},
        {"1e3\n", Answer::ok, 1000, "", ""},
        {" 2 \t\r\nnext\n", Answer::ok, 2, "", "next\n"},
        {"1", Answer::ok, 1, "", ""},
        {"-2\nnext\n", Answer::notANumber, 0, "Invalid size: below 0", "next\n"},
        {"5 hello\nnext\n", Answer::notANumber, 0, "Invalid size: text after the number", "next\n"},
        {"abc\nnext\n", Answer::notANumber, 0, "Invalid size: not a number", "next\n"},
        {"\nnext\n", Answer::notANumber, 0, "Invalid size: not a number", "next\n"},
        {"0x10\n", Answer::notANumber, 0, "Invalid size: not a number", ""},
        {"1e400\nnext\n", Answer::notANumber, 0, "Invalid size: not finite", "next\n"},
        {"nan\n", Answer::notANumber, 0, "Invalid size: not finite", ""},
        {"-inf\n", Answer::notANumber, 0, "Invalid size: not finite", ""},
        {"5000\n", Answer::notANumber, 0, "Size too large: one message holds at most 2147.483631 MB", ""},
        {"", Answer::endOfInput, 0, "", ""},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.input);
        double size = 0;
        std::string refusal;
        Answer answer = readSize(in, size, refusal);
        EXPECT_EQ(answer, c.answer) << c.input;
        if (answer == Answer::ok) {
            EXPECT_EQ(size, c.size) << c.input;
        }
        EXPECT_EQ(refusal, c.refusal) << c.input;
        EXPECT_EQ(rest(in), c.left) << c.input;
    }
}

}  // namespace
