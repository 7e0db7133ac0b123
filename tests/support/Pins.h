// SPDX-License-Identifier: MIT
// What the programs say about the keys they pin and allow: the client's
// notice on first contact with a server, and key fingerprints from files.
#pragma once

#include <string>

namespace testsupport {

// The line the client writes to standard error when it pins a server's key.
std::string firstContactNotice(const std::string& host, int port, const std::string& fingerprint);
// A client's standard error without its first-contact notices: what is left
// came from elsewhere, a sanitizer's report for instance.
std::string withoutFirstContactNotices(const std::string& stderrText);
// The fingerprint of the public key in a DER key file.
std::string fingerprintOfKeyFile(const std::string& publicKeyPath);

}  // namespace testsupport
