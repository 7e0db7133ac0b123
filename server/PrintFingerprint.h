// SPDX-License-Identifier: MIT
#pragma once

// `server --fingerprint`: prints the fingerprint of the server's public key,
// loading or creating the key pair as a start would, and nothing else: no
// configuration, no network. Returns the exit status.
int printFingerprint();
