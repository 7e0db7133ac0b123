// SPDX-License-Identifier: MIT
// Lines on standard error that say why something failed: the program's name
// as it was invoked, a colon, and the cause. The console lines on standard
// output stay as they are; these come beside them.
#pragma once

#include <string>

class SocketException;

// Takes the name from argv[0] (its last path component), or fallback when
// argv[0] has none. Called first thing in main.
void setProgramName(const char* argv0, const char* fallback);
const std::string& programName();

// The working directory as cause lines name it: in full, or "." when it
// cannot be told.
std::string workingDirectory();

// "<name>: <text>" and a line end, in one write, so that lines from several
// threads never tear.
void writeCauseLine(const std::string& text);

// A failure's console line as a cause: without the library's "TCP: " in
// front or the full stop at the end.
std::string causeText(std::string message);

// The cause of a SocketException just caught: causeText of its message, then
// the system's reason the library gave; for a file in bin/ that cannot be
// made because bin/ is missing, the way out. When the library gave no reason
// the message says all there is (a damaged file, a reason in words of its
// own), and it is the cause alone: every failure leaves its line.
std::string causeOf(const SocketException& error);
// Writes causeOf(error) as a cause line.
void writeCauseOf(const SocketException& error);

// For --fingerprint: "no key pair in <directory> yet" when neither key file
// exists, else empty.
std::string missingKeyPair(const std::string& publicKeyPath, const std::string& privateKeyPath);
