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

// The cause of a SocketException just caught: its message without the
// "TCP: " in front, then the system's reason the library gave; for a file in
// bin/ that cannot be made because bin/ is missing, the way out. Empty when
// the library gave no reason.
std::string causeOf(const SocketException& error);
// Writes causeOf(error) as a cause line, if there is one.
void writeCauseOf(const SocketException& error);

// For --fingerprint: "no key pair in <directory> yet" when neither key file
// exists, else empty.
std::string missingKeyPair(const std::string& publicKeyPath, const std::string& privateKeyPath);
