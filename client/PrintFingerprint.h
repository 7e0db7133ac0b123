// SPDX-License-Identifier: MIT
#pragma once

#include <string>

// `client --fingerprint`: prints the fingerprint of the client's public key,
// loading or creating the key pair as a start would, and touches nothing
// else. A pair it makes is said so on standard error: the fingerprint is
// what a server's allow-list is given before the client's first contact.
// Returns the exit status.
int printFingerprint(const std::string& publicKeyPath, const std::string& privateKeyPath);
