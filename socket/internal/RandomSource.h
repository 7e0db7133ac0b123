// SPDX-License-Identifier: MIT
// The library's random source: one pool per thread, seeded from the system
// (non-blocking, 32 seed bytes) the first time the thread asks, so a
// connection object costs no descriptor and no seeding of its own. Not part
// of the library's interface.
#pragma once

#include <cryptopp/cryptlib.h>

namespace securesocket {

// The calling thread's pool. Throws the Failure "TCP: No random source."
// while the system's source cannot be opened (no descriptor left, say).
CryptoPP::RandomNumberGenerator& threadRandom();

}  // namespace securesocket
