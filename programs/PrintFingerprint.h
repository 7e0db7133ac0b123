// SPDX-License-Identifier: MIT
#pragma once

#include <string>

// The exit status of both programs after a failure they handle.
constexpr int kFailureStatus = 255;

// `--fingerprint`: prints the fingerprint of the program's public key as one
// line, loading or creating the key pair in these files as a start would, and
// touches nothing else: no configuration, no network. Returns the exit
// status: 0, or kFailureStatus with the failure's line instead.
int printFingerprint(const std::string& publicKeyPath, const std::string& privateKeyPath);
