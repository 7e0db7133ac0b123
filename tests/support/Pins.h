// SPDX-License-Identifier: MIT
// What the programs say on standard error: the client's notice on first
// contact with a server and the cause lines of failures; and key
// fingerprints from files.
#pragma once

#include <string>

namespace testsupport {

// The line the client writes to standard error when it pins a server's key.
std::string firstContactNotice(const std::string& host, int port, const std::string& fingerprint);
// A client's standard error without its first-contact notices: what is left
// came from elsewhere, a sanitizer's report for instance.
std::string withoutFirstContactNotices(const std::string& stderrText);
// The lines of a program's standard error that begin with its name and a
// colon, the causes of its failures, each with its line end.
std::string causeLines(const std::string& stderrText, const std::string& program);
// Standard error without first-contact notices and the program's cause
// lines: what is left came from elsewhere, a sanitizer's report for instance.
std::string strayErrorOutput(const std::string& stderrText, const std::string& program = "client");
// The fingerprint of the public key in a DER key file.
std::string fingerprintOfKeyFile(const std::string& publicKeyPath);

}  // namespace testsupport
