#include "Endpoints.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>

#include "CloseQuietly.h"
#include "KeyExchangeRoles.h"

namespace bench {

Identity::Identity() {
    keys.generateKeyPair();
    keys.generateSessionKey();
}

void Identity::giveTo(TCPSocket& endpoint) { adoptListenerKeys(endpoint, keys); }

Identity& serverIdentity() {
    static Identity identity;
    return identity;
}

Identity& clientIdentity() {
    static Identity identity;
    return identity;
}

int localPort(const TCPSocket& socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket.getSocket(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("getsockname failed");
    return ntohs(address.sin_port);
}

Loopback::Loopback() {
    listener.create();
    listener.bind("127.0.0.1", 0);
    listener.listen(8);
    listenPort = localPort(listener);
}

Loopback::~Loopback() {
    closePair();
    closeQuietly(listener);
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
    const PairedExchange exchange = exchangeKeysBetween(*server, *client);
    if (!exchange.ok())
        throw std::runtime_error("key exchange failed: server: " + exchange.serverError +
                                 "; client: " + exchange.clientError);
}

void Loopback::closePair() {
    if (client) closeQuietly(*client);
    if (server) closeQuietly(*server);
    client.reset();
    server.reset();
}

}  // namespace bench
