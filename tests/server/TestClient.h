// The client side of a server session, built on the secure socket library,
// for driving the real server on loopback.
#pragma once

#include <string>

#include "TCPSocket.h"

class TestClient {
public:
    // Connects to 127.0.0.1:port; no key exchange yet.
    explicit TestClient(int port);
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    // The client's half of the key exchange. False when a step failed.
    bool exchangeKeys();
    // The exchange up to the client's own session-key block, which is left
    // for the caller to send (or to spoil).
    bool exchangeKeysBeforeOwnBlock();

    void send(const std::string& message);
    std::string receive();
    std::string request(const std::string& message);

    // True when the server has closed the connection: the next read sees the
    // end of the stream rather than data or a time-out.
    bool closedByServer();
    void close();
    TCPSocket& socket() { return connection; }

private:
    void boundWaits();

    TCPSocket connection;
};
