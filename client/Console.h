// SPDX-License-Identifier: MIT
// The client's console: whole lines and prompts out, typed answers in.
#pragma once

#include <istream>
#include <string>

// Says on standard error that standard output has no reader any more and
// ends the process with kFailureStatus. Async-signal-safe.
[[noreturn]] void endOnClosedOutput();

// Where the console's lines and prompts go: standard output, or standard
// error when standard output carries a report for a script, or nowhere
// (kNoConsole) when that script asked for quiet.
constexpr int kNoConsole = -1;
void setConsoleOutput(int descriptor);
// Whether the console is standard output, where a failure's own lines stay
// whatever else is said.
bool consoleIsStandardOutput();
// Whether notices are written at all: a quiet run leaves standard error to
// the cause of a failure.
void setNoticesShown(bool shown);
// Writes text plus a line end to the console in one write, so that a line
// never tears and nothing is left in a buffer if the process ends abruptly.
// An output that nobody reads any more ends the client (endOnClosedOutput).
void writeLine(const std::string& text);
// Writes text plus a line end to standard output whatever the console is:
// the report a script reads.
void writeReport(const std::string& text);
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
// (normally the line end after the number; a CR LF counts as one).
Answer readPort(std::istream& in, int& port);
// One whole line, a CR at its end dropped (a terminal never sends one). A
// last line without its line end is a line like any other; at the end of
// input (or when the input fails) the line becomes "exit".
void readCommand(std::istream& in, std::string& line);
// The size of a throughput test in megabytes: one whole line, as checkSize
// takes it (Throughput.h). An answer it refuses is notANumber, with the line
// to show in refusal; either way the line is used up.
Answer readSize(std::istream& in, double& size, std::string& refusal);
