// SPDX-License-Identifier: MIT
// What a start would make of a key pair's files, found by reading them and
// nothing else: no lock taken, no file made, changed or moved.
#pragma once

#include <functional>
#include <string>

namespace securesocket {

// Told each thing a start would do about the pair or its files, as a line
// without the library's "TCP: "; refuses says that the start would fail on it.
using KeyPairReport = std::function<void(bool refuses, const std::string& line)>;

// Reads the pair at these paths as initKeys would load it. Throws the
// SocketException that initKeys would end with: a file that is there but
// cannot be read, or a pair that must be made or mended where its directory
// cannot be written.
void checkKeyPairFiles(const std::string& publicKeyPath, const std::string& privateKeyPath,
                       const KeyPairReport& report);
// The same for a TLS identity's files, as TlsIdentity::fromKeyFiles would
// load them.
void checkTlsIdentityFiles(const std::string& publicKeyPath, const std::string& privateKeyPath,
                           const KeyPairReport& report);

}  // namespace securesocket
