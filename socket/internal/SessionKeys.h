// SPDX-License-Identifier: MIT
// The session keys (SessionKeys, which the handshakes' split hands over), and
// the one padded CBC message under one of them that the frames are made of.
// Not part of the library's interface.
#pragma once

#include <string>

#include "Handshake.h"
#include "WireFormat.h"

namespace securesocket {

// One AES-128-CBC message with PKCS #7 padding under key, its chain
// starting from the key's IV, as a frame's length block and body each are.
std::string encryptMessage(const wire::SessionKey& key, const std::string& plaintext);
// The same backwards, with the padding checked and stripped; throws a
// Failure for a ciphertext that is not whole blocks or not padded.
std::string decryptMessage(const wire::SessionKey& key, const std::string& ciphertext);

}  // namespace securesocket
