// SPDX-License-Identifier: MIT
#include "Endpoints.h"

#include <stdexcept>

#include "CloseQuietly.h"
#include "KeyExchangeRoles.h"
#include "Keys.h"
#include "Peer.h"

namespace bench {

void giveServerKeys(TCPSocket& endpoint) {
    adoptListenerKeys(endpoint, testsupport::cachedKeys(testsupport::KeyRole::server));
}

void giveClientKeys(TCPSocket& endpoint) {
    adoptListenerKeys(endpoint, testsupport::cachedKeys(testsupport::KeyRole::client));
}

Loopback::Loopback() { listenPort = testsupport::listenOnLoopback(listener, 8); }

Loopback::~Loopback() {
    closePair();
    testsupport::closeIfOpen(listener);
}

// Can be called repeatedly on one Loopback: the old pair is destroyed first, so references from
// earlier serverEnd() or clientEnd() calls dangle.
void Loopback::connectPair(bool withKeys) {
    closePair();
    server = std::make_unique<TCPSocket>();
    client = std::make_unique<TCPSocket>();
    client->create();
    client->connect("127.0.0.1", listenPort);  // completes from the backlog
    // Accepting comes after connecting because one thread does both; the other way round it would
    // wait for a client not yet started.
    listener.accept(server.get());
    if (!withKeys) return;
    giveServerKeys(*server);
    giveClientKeys(*client);
    const testsupport::PairedExchange exchange = testsupport::exchangeKeysBetween(*server, *client);
    // On a throw both ends stay held until the next connectPair, closePair or the destructor.
    if (!exchange.ok())
        throw std::runtime_error("key exchange failed: server: " + exchange.serverError +
                                 "; client: " + exchange.clientError);
}

// The null checks allow calls before any connectPair and repeated ones; afterwards serverEnd() and
// clientEnd() have nothing to dereference.
void Loopback::closePair() {
    if (client) testsupport::closeIfOpen(*client);
    if (server) testsupport::closeIfOpen(*server);
    client.reset();
    server.reset();
}

}  // namespace bench
