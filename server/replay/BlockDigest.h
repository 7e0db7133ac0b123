// SPDX-License-Identifier: MIT
// What a replay guard keeps of a session-key block: its SHA-256, never the
// block, which is the client's session key wrapped for the server's key pair.
// Both engines hash the same way; they keep different lengths of the hash.
#pragma once

#include <string>

#include "DigestSet.h"

// The whole 32 bytes, as the shared table keeps them: the database holds its
// rows on disk, where the length costs little.
std::string blockDigest(const std::string& block);
// The first 16 bytes, as the file record keeps them: every entry of it is
// held in memory, 20 million of them in the default limit.
Digest16 shortBlockDigest(const std::string& block);
