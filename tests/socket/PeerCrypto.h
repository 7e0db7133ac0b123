// SPDX-License-Identifier: MIT
// What the library tests add to the shared wire-format helpers: a digest for
// long known answers, one peer key pair made outside the library, and the
// openssl command line as a second, independent implementation.
#pragma once

#include <cryptopp/rsa.h>

#include <string>
#include <vector>

#include "Wire.h"

namespace sockettest {

using namespace testsupport;

std::string sha256Hex(const std::string& bytes);

// A 1024-bit key pair with exponent 17 made here, not by the library; the
// same for the whole test process.
const CryptoPP::InvertibleRSAFunction& peerKeyPair();

// Runs the openssl command line with args, feeding input on standard input.
// Bounded: a run that takes too long is killed by its pid.
struct ToolResult {
    int status = -1;
    std::string out;
    std::string err;
};
ToolResult openssl(const std::vector<std::string>& args, const std::string& input = "");

// Options for RSAES-OAEP with SHA-1 and MGF1-SHA-1 in openssl pkeyutl.
std::vector<std::string> oaepSha1Options();

}  // namespace sockettest
