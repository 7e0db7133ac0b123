#include "Endpoints.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <exception>
#include <stdexcept>
#include <thread>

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

int localPort(const TCPSocket& socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket.getSocket(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("getsockname failed");
    return ntohs(address.sin_port);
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

void closeQuietly(TCPSocket& socket) {
    if (socket.getSocket() <= 0) return;
    try {
        socket.close();
    } catch (const SocketException&) {
    }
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
        closeQuietly(*client);  // unblocks the server side
        serverSide.join();
        throw;
    }
    serverSide.join();
    if (serverFailure) std::rethrow_exception(serverFailure);
}

void Loopback::closePair() {
    if (client) closeQuietly(*client);
    if (server) closeQuietly(*server);
    client.reset();
    server.reset();
}

}  // namespace bench
