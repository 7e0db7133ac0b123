// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <string>

#include "ExitStatus.h"

// What --fingerprint does when neither key file exists yet. The client makes
// its pair and says so on standard error: the fingerprint is what a server's
// allow-list is given before the client's first contact. The server makes
// none: a pair it has never used is no fingerprint worth handing out.
enum class MissingKeyPair { make, refuse };

// `--fingerprint`: prints the fingerprint of the program's public key as one
// line, loading the key pair from these files as a start would, and touches
// nothing else: no configuration, no network. Returns the exit status: 0, or
// kFailureStatus with the failure's line instead and its cause on standard
// error.
// fingerprintOfPair loads or makes the pair and names it; by default the
// RSA pair's, and the TLS identity's for `--fingerprint --tls`.
using PairFingerprint =
    std::function<std::string(const std::string& publicKeyPath, const std::string& privateKeyPath)>;
// madeWhen ends the line of a refused missing pair: when the server makes it.
int printFingerprint(const std::string& publicKeyPath, const std::string& privateKeyPath,
                     MissingKeyPair whenMissing, const PairFingerprint& fingerprintOfPair = {},
                     const std::string& madeWhen = "the server makes its key pair when it starts");
