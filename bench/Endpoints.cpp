#include "Endpoints.h"

#include <exception>
#include <stdexcept>
#include <thread>

#include "Peer.h"

namespace bench {

Identity::Identity() {
    keys.generateKeyPair();
    keys.generateSessionKey();
}

void Identity::giveTo(TCPSocket& endpoint) {
    endpoint.adoptKeys(keys.getPublicKey(), keys.getPrivateKey(), keys.getSessionKey(), keys.getSessionIV());
}

Identity& serverIdentity() {
    static Identity identity;
    return identity;
}

Identity& clientIdentity() {
    static Identity identity;
    return identity;
}

void exchangeAsServer(TCPSocket& connection) {
    if (!connection.sendPublicKey() || !connection.receivePublicKey())
        throw std::runtime_error("server side of the key exchange failed");
    connection.sendSessionKey();
    connection.receiveSessionKey();
}

void exchangeAsClient(TCPSocket& connection) {
    if (!connection.receivePublicKey() || !connection.sendPublicKey())
        throw std::runtime_error("client side of the key exchange failed");
    connection.receiveSessionKey();
    connection.sendSessionKey();
}

Loopback::Loopback() { listenPort = testsupport::listenOnLoopback(listener, 8); }

Loopback::~Loopback() {
    closePair();
    testsupport::closeIfOpen(listener);
}

void Loopback::connectPair(bool withKeys) {
    closePair();
    server = std::make_unique<TCPSocket>();
    client = std::make_unique<TCPSocket>();
    client->create();
    client->connect("127.0.0.1", listenPort);  // completes from the backlog
    listener.accept(server.get());
    if (!withKeys) return;
    serverIdentity().giveTo(*server);
    clientIdentity().giveTo(*client);
    std::exception_ptr serverFailure;
    std::thread serverSide([&] {
        try {
            exchangeAsServer(*server);
        } catch (...) {
            serverFailure = std::current_exception();
        }
    });
    try {
        exchangeAsClient(*client);
    } catch (...) {
        testsupport::closeIfOpen(*client);  // unblocks the server side
        serverSide.join();
        throw;
    }
    serverSide.join();
    if (serverFailure) std::rethrow_exception(serverFailure);
}

void Loopback::closePair() {
    if (client) testsupport::closeIfOpen(*client);
    if (server) testsupport::closeIfOpen(*server);
    client.reset();
    server.reset();
}

}  // namespace bench
