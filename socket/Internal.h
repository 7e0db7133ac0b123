// Pieces shared by the library's layers; not part of its interface.
#pragma once

#include <string>

#include <cryptopp/integer.h>

namespace securesocket {

// Bounds every single wait of recv on the descriptor; 0 seconds means no bound.
void setReceiveTimeout(int sock, int seconds);

// Clears the receive time-out however the enclosing scope is left.
class ReceiveTimeout {
public:
    ReceiveTimeout(int sock, int seconds) : sock(sock) { setReceiveTimeout(sock, seconds); }
    ~ReceiveTimeout() { setReceiveTimeout(sock, 0); }
    ReceiveTimeout(const ReceiveTimeout&) = delete;
    ReceiveTimeout& operator=(const ReceiveTimeout&) = delete;

private:
    int sock;
};

// The public-key message's numbers as Integer's stream output writes them,
// in 19-digit steps.
std::string decimalText(const CryptoPP::Integer& value);

// The key exchange gives up on a silent peer after this long.
constexpr int kKeyExchangeTimeoutSeconds = 10;

}  // namespace securesocket
