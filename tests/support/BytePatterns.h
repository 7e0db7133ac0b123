// SPDX-License-Identifier: MIT
// Byte strings that the tests, benchmarks and fuzz seeds build their inputs
// from. Each is the same on every run, so a failure can be replayed.
#pragma once

#include <cstddef>
#include <string>

namespace testsupport {

// The payload of the client's throughput test: the alphabet, over and over,
// for length bytes.
std::string alphabetPattern(std::size_t length);

// length bytes that take every value, zero included, cheap to make at
// megabytes; seed shifts them, so two seeds give two different strings.
std::string mixedBytes(std::size_t length, unsigned seed = 0);

// length bytes drawn from a generator seeded with seed.
std::string randomBytes(std::size_t length, unsigned seed);

}  // namespace testsupport
