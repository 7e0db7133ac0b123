// SPDX-License-Identifier: MIT
#include "RandomSource.h"

#include <cryptopp/osrng.h>

#include <memory>

#include "Failure.h"

namespace securesocket {

// Gives each thread its own pool, seeded on first use, so callers need no lock; if seeding throws,
// pool stays empty and the next call tries again.
CryptoPP::RandomNumberGenerator& threadRandom() {
    thread_local std::unique_ptr<CryptoPP::AutoSeededRandomPool> pool;
    if (!pool) {
        try {
            pool = std::make_unique<CryptoPP::AutoSeededRandomPool>(false, 32);
        } catch (const CryptoPP::Exception&) {
            throw Failure("TCP: No random source.");
        }
    }
    return *pool;
}

}  // namespace securesocket
