// SPDX-License-Identifier: MIT
// The cipher steps under a TCPSocket's keys, for tests and benchmarks that
// build and check bytes without a connection: through the parts the object
// holds, exactly as its send, receive and key exchange use them, with their
// failures the SocketException the façade would make of them.
#pragma once

#include <string>

#include "Failure.h"
#include "KeyPair.h"
#include "RandomSource.h"
#include "SessionKeys.h"
#include "SocketParts.h"
#include "TCPSocket.h"

namespace testsupport {

// One padded AES-128-CBC message under the sending key and IV, and under
// the receiving ones.
inline std::string aesEncrypt(TCPSocket& socket, const std::string& plaintext) {
    return securesocket::atBoundary([&] {
        return securesocket::encryptMessage(securesocket::partsOf(socket).channel.keys().send, plaintext);
    });
}
inline std::string aesDecrypt(TCPSocket& socket, const std::string& ciphertext) {
    return securesocket::atBoundary([&] {
        return securesocket::decryptMessage(securesocket::partsOf(socket).channel.keys().receive, ciphertext);
    });
}

// RSAES-OAEP under the peer's public key, and under the own private key.
inline std::string rsaEncrypt(TCPSocket& socket, const std::string& plaintext) {
    return securesocket::atBoundary([&] {
        return securesocket::oaepEncrypt(securesocket::partsOf(socket).peerPublicKey,
                                         securesocket::threadRandom(), plaintext);
    });
}
inline std::string rsaDecrypt(TCPSocket& socket, const std::string& ciphertext) {
    return securesocket::atBoundary([&] {
        return securesocket::partsOf(socket).keys().decrypt(ciphertext, securesocket::threadRandom());
    });
}

}  // namespace testsupport
