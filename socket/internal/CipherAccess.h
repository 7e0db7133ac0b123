// SPDX-License-Identifier: MIT
// The cipher steps of a TCPSocket, for the project's tests, benchmarks and
// fuzz targets, which build and check bytes under an object's keys without a
// connection. Not part of the library's interface.
#pragma once

#include <string>

#include "TCPSocket.h"

namespace securesocket {

class CipherAccess {
public:
    // RSAES-OAEP under the peer's public key, and under the own private key.
    static std::string rsaEncrypt(TCPSocket& socket, const std::string& plaintext) {
        return socket.rsaEncrypt(plaintext);
    }
    static std::string rsaDecrypt(TCPSocket& socket, const std::string& ciphertext) {
        return socket.rsaDecrypt(ciphertext);
    }
    // The key and IV of a session-key block, as receiveSessionKey takes them.
    static void unwrapSessionKeyBlock(TCPSocket& socket, const std::string& block,
                                      unsigned char key[TCPSocket::kSessionKeySize],
                                      unsigned char iv[TCPSocket::kSessionKeySize]) {
        socket.unwrapSessionKeyBlock(block, key, iv);
    }
    // One padded AES-128-CBC message under the sending key and IV, and under
    // the receiving ones.
    static std::string aesEncrypt(TCPSocket& socket, const std::string& plaintext) {
        return socket.aesEncrypt(plaintext);
    }
    static std::string aesDecrypt(TCPSocket& socket, const std::string& ciphertext) {
        return socket.aesDecrypt(ciphertext);
    }
};

}  // namespace securesocket
