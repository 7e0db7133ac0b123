// SPDX-License-Identifier: MIT
// What a TCPSocket holds behind its one pointer: the connection, the
// message channel over it with the session keys (or the TLS one), the
// shared key pair, and what the key exchange learnt of the peer. The library's drivers and the
// project's tests reach them through partsOf. Not part of the library's
// interface.
#pragma once

#include <cryptopp/rsa.h>

#include <memory>
#include <mutex>
#include <string>

#include "Connection.h"
#include "KeyPair.h"
#include "MessageChannel.h"
#include "MessageStream.h"
#include "TCPSocket.h"

namespace securesocket {

struct SocketParts {
    SocketParts() : channel(connection), pair(KeyPair::none()) {}

    // The pair in use. Keys handed out for writing (getPublicKey,
    // getPrivateKey) count from the moment they differ from the pair.
    const KeyPair& keys();
    // Replaces the pair; keys handed out for writing take its numbers.
    void setKeys(std::shared_ptr<const KeyPair> keys);
    // Made the first time they are asked for, under a lock: threads that
    // give their connections one listener's keys (adoptListenerKeys) all ask
    // the listener at once, as they always could while its keys were plain
    // members.
    CryptoPP::RSAFunction& publicKeyForWriting();
    CryptoPP::InvertibleRSAFunction& privateKeyForWriting();
    // A finished handshake's split, whole: the channel's keys, the peer's key
    // and block, and both halves of the mark. The key pair stays as it is.
    void takeSplit(HandshakeSplit split);

    // The one place that chooses the protocol of the message calls: TLS once
    // a TLS handshake has given the connection its channel, the fixed wire
    // otherwise.
    MessageStream& messages() { return tls ? *tls : static_cast<MessageStream&>(channel); }

    Connection connection;
    MessageChannel channel;
    std::unique_ptr<MessageStream> tls;
    CryptoPP::RSAFunction peerPublicKey;
    std::string peerSessionKeyBlock;
    // The two halves of the mark that send and receive require.
    bool sendingHalfSet = false;
    bool receivingHalfSet = false;
    bool sendKeysAdopted = false;

private:
    std::shared_ptr<const KeyPair> pair;
    // Made only when asked for: most connections never hand their keys out.
    std::mutex handingOut;
    std::unique_ptr<CryptoPP::RSAFunction> publicKeyOut;
    std::unique_ptr<CryptoPP::InvertibleRSAFunction> privateKeyOut;
};

// The parts behind a TCPSocket, for the library's drivers and the project's
// tests, benchmarks and fuzz targets. The installed header says nothing of
// it: the façade's pointer is reached without a friend (Transport.cpp).
SocketParts& partsOf(TCPSocket& socket);

}  // namespace securesocket
