// SPDX-License-Identifier: MIT
// The client's console: whole lines and prompts out, typed answers in.
#pragma once

#include <istream>
#include <string>

// Writes text plus a line end to standard output in one write, so that a line
// never tears and nothing is left in a buffer if the process ends abruptly.
void writeLine(const std::string& text);
// Writes text plus a line end to standard error, for what the user should
// know about but the console's own lines do not show (a key file set aside).
void writeNotice(const std::string& text);
// Writes a prompt without a line end; it is on the console before the caller
// starts waiting for the answer.
void writePrompt(const std::string& prompt);

enum class Answer { ok, notANumber, endOfInput };

// The host: one white-space-delimited word.
Answer readHost(std::istream& in, std::string& host);
// The port: a decimal integer, then exactly one more character is skipped
// (normally the line end after the number).
Answer readPort(std::istream& in, int& port);
// One whole line. At the end of input (or when the input fails) the line
// becomes "exit", also when a last line had no line end: that line is never
// sent.
void readCommand(std::istream& in, std::string& line);
// The size of a throughput test in megabytes, then one more character skipped.
// An answer that is not a finite number is dropped up to its line end, so the
// next prompt starts on fresh input.
Answer readSize(std::istream& in, double& size);
