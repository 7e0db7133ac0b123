// SPDX-License-Identifier: MIT
#include "Keys.h"

#include <sys/socket.h>

#include <stdexcept>
#include <thread>

#include "HandshakeDriver.h"
#include "KeyExchangeRoles.h"
#include "Wire.h"

namespace testsupport {

namespace {

TCPSocket* madeKeys(KeyRole role) {
    auto* keys = new TCPSocket;  // lives for the whole process
    if (role == KeyRole::peer) {
        const CryptoPP::InvertibleRSAFunction pair = freshKeyPair(1024);
        CryptoPP::RSAFunction publicKey;
        publicKey.Initialize(pair.GetModulus(), pair.GetPublicExponent());
        // adoptKeys takes a session key and IV together with the pair. generateSessionKey below
        // draws the ones this object keeps, so it has to run after the adoption.
        const unsigned char none[TCPSocket::kSessionKeySize] = {};
        keys->adoptKeys(&publicKey, &pair, none, none);
    } else {
        keys->generateKeyPair();
    }
    keys->generateSessionKey();
    return keys;
}

void shutDownUnless(bool done, TCPSocket& end) {
    // shutdown ends the connection for both directions and wakes the other end, but leaves the
    // descriptor open for its owner to close.
    if (!done && end.getSocket() > 0) ::shutdown(end.getSocket(), SHUT_RDWR);
}

}  // namespace

TCPSocket& cachedKeys(KeyRole role) {
    // Local statics are initialised once, on the first call, even when threads race to it. That
    // call makes all three pairs, whichever role it asks for.
    static TCPSocket* const server = madeKeys(KeyRole::server);
    static TCPSocket* const client = madeKeys(KeyRole::client);
    static TCPSocket* const peer = madeKeys(KeyRole::peer);
    switch (role) {
        case KeyRole::server:
            return *server;
        case KeyRole::client:
            return *client;
        case KeyRole::peer:
            break;
    }
    return *peer;
}

void adoptPair(TCPSocket& target, TCPSocket& source, const std::string& key, const std::string& iv) {
    // adoptKeys receives bare pointers without a length, so a short string has to be stopped here.
    if (key.size() != TCPSocket::kSessionKeySize || iv.size() != TCPSocket::kSessionKeySize)
        throw std::invalid_argument("session key and IV are 16 bytes");
    target.adoptKeys(source.getPublicKey(), source.getPrivateKey(),
                     reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
}

PairedExchange exchangeKeysBetween(TCPSocket& serverEnd, TCPSocket& clientEnd, ServerKey serverKey) {
    PairedExchange result;
    // Both threads write to result, but each to its own fields, and it is returned only after the
    // join.
    std::thread serverSide([&] {
        result.serverOk = serverKey == ServerKey::fresh
                              ? exchangeKeysAsServer(serverEnd, {}, &result.serverError)
                              : securesocket::driveServerHandshake(serverEnd, {}, &result.serverError);
        shutDownUnless(result.serverOk, serverEnd);
    });
    result.clientOk = exchangeKeysAsClient(clientEnd, {}, &result.clientError);
    // This must come before the join: if the client end fails, the server's thread may still be
    // waiting for its bytes, and the join would wait with it.
    shutDownUnless(result.clientOk, clientEnd);
    serverSide.join();
    return result;
}

}  // namespace testsupport
