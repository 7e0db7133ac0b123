// Pieces shared by the library's layers; not part of its interface.
#pragma once

#include <string>

#include <cryptopp/integer.h>

namespace securesocket {

// The public-key message's numbers as Integer's stream output writes them,
// and read back as its stream input reads them, both in 19-digit steps.
std::string decimalText(const CryptoPP::Integer& value);
void readPublicKeyText(const std::string& text, CryptoPP::Integer& modulus, CryptoPP::Integer& exponent);

}  // namespace securesocket
