// SPDX-License-Identifier: MIT
// Connected TCPSocket endpoints on loopback, for the benchmarks: a listener on
// an ephemeral 127.0.0.1 port, the accepted end and the connecting end, with
// the key exchange already run when asked for.
#pragma once

#include <memory>
#include <string>

#include "TCPSocket.h"

namespace bench {

// Gives an endpoint the server's or the client's key pair of the kit's
// cache, made once per process (key generation takes tens of milliseconds).
void giveServerKeys(TCPSocket& endpoint);
void giveClientKeys(TCPSocket& endpoint);

// A listener plus one connection accepted from it.
class Loopback {
public:
    Loopback();
    ~Loopback();
    Loopback(const Loopback&) = delete;
    Loopback& operator=(const Loopback&) = delete;

    int port() const { return listenPort; }
    // Connects a fresh client and accepts it into a fresh server end. With
    // keys, both ends get their key pairs and run the key exchange.
    void connectPair(bool withKeys);
    void closePair();

    TCPSocket& serverEnd() { return *server; }
    TCPSocket& clientEnd() { return *client; }

private:
    TCPSocket listener;
    int listenPort = 0;
    std::unique_ptr<TCPSocket> server;
    std::unique_ptr<TCPSocket> client;
};

}  // namespace bench
