// SPDX-License-Identifier: MIT
#pragma once

// `server --fingerprint`: prints the fingerprint of the server's public key,
// loading the key pair as a start would, and nothing else: no configuration,
// no network. Without a key pair it says so and makes none: a pair the
// server has never used is no fingerprint worth handing out. Returns the
// exit status.
int printFingerprint();
