/*
 * Plays the client's half of a server session over one blocking loopback connection. The
 * constructor connects with key material shared by the whole process; the key exchange must then
 * succeed before messages are sent or received. Read and write time limits are set only at the end
 * of a full exchange, so a caller that stops before its own block has none.
 */
#include "TestClient.h"

#include <sys/socket.h>
#include <sys/time.h>

namespace {

// Every client of a test process shares one key pair: generating one per
// client would only cost time.
TCPSocket& clientKeys() {
    static TCPSocket keys;
    static bool ready = false;
    if (!ready) {
        keys.generateKeyPair();
        keys.generateSessionKey();
        ready = true;
    }
    return keys;
}

const int kWaitSeconds = 20;

}  // namespace

TestClient::TestClient(int port) {
    TCPSocket& keys = clientKeys();
    // Adopting the shared keys gives each client the same session key and IV, so no exchange
    // generates any.
    connection.adoptKeys(keys.getPublicKey(), keys.getPrivateKey(), keys.getSessionKey(),
                         keys.getSessionIV());
    connection.create();
    connection.connect("127.0.0.1", port);
}

TestClient::~TestClient() {
    if (connection.getSocket() > 0) connection.close();
}

bool TestClient::exchangeKeysBeforeOwnBlock() {
    // The server speaks first: its public key is read before ours goes out, and its session key
    // follows.
    if (!connection.receivePublicKey() || !connection.sendPublicKey()) return false;
    try {
        connection.receiveSessionKey();
    } catch (...) {
        return false;
    }
    return true;
}

bool TestClient::exchangeKeys() {
    if (!exchangeKeysBeforeOwnBlock()) return false;
    try {
        connection.sendSessionKey();
    } catch (...) {
        return false;
    }
    boundWaits();
    return true;
}

// A server that stops answering fails the test instead of hanging it.
void TestClient::boundWaits() {
    timeval limit{kWaitSeconds, 0};
    ::setsockopt(connection.getSocket(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(connection.getSocket(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

void TestClient::send(const std::string& message) { connection.send(message); }

std::string TestClient::receive() {
    std::string reply;
    connection.receive(reply);
    return reply;
}

std::string TestClient::request(const std::string& message) {
    send(message);
    return receive();
}

bool TestClient::closedByServer() {
    char byte;
    // Only an orderly end gives 0; a reset or time-out gives -1, and waiting data gives 1 and
    // loses that byte.
    return ::recv(connection.getSocket(), &byte, 1, 0) == 0;
}

void TestClient::close() {
    if (connection.getSocket() > 0) connection.close();
}
