// SPDX-License-Identifier: MIT
// The client end of a connection to a server on 127.0.0.1, built on the
// secure socket library so that every step of the key exchange and every
// frame can be taken, skipped or spoiled on its own.
#pragma once

#include <cryptopp/rsa.h>

#include <cstddef>
#include <string>

#include "Bounds.h"
#include "Loopback.h"
#include "TCPSocket.h"

namespace testsupport {

// The session key and IV a library socket sends under, as 16-byte strings.
std::string sessionKeyOf(TCPSocket& socket);
std::string sessionIVOf(TCPSocket& socket);

// Closes a library socket if it is still open; library objects never close
// on destruction.
void closeIfOpen(TCPSocket& socket);

// Binds a library socket to 127.0.0.1 on a port of the kernel's choosing,
// or on the given one (which a server held before), and listens; returns
// the port.
int listenOnLoopback(TCPSocket& listener, int backlog, int port = 0);

class Peer {
public:
    // Connects; every later wait on the connection is bounded by waitLimit.
    // All peers of a test process share one key pair: generating one per
    // connection would only cost time. Each draws its own session key, as
    // separate clients would.
    explicit Peer(int port, Millis waitLimit = bounded(30s), const std::string& source = kLoopbackSource);
    ~Peer();  // closes the connection if still open
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // The four client steps of the key exchange, in their fixed order.
    bool receiveServerKey();
    bool sendOwnKey();
    bool receiveServerBlock();
    void sendOwnBlock();
    // The exchange up to the own session-key block, which is left for the
    // caller to send (or to spoil). False when a step failed.
    bool exchangeKeysBeforeOwnBlock();
    bool exchangeKeys();

    // The own session key and IV, under which the server decrypts our frames.
    std::string ownKey() { return sessionKeyOf(connection); }
    std::string ownIV() { return sessionIVOf(connection); }
    const CryptoPP::RSAFunction& ownPublicKey() { return *connection.getPublicKey(); }
    TCPSocket& socket() { return connection; }

    // Frame parts under the own session key: a length block (or any text
    // padded as one), one block encrypted without padding, a whole frame.
    std::string lengthBlock(const std::string& text);
    std::string rawBlock(const std::string& block);
    std::string frame(const std::string& message);

    // Writes bytes as they are; false when the connection refused them.
    bool sendRaw(const std::string& bytes);
    // One request and its reply over the encrypted channel. Throws
    // SocketException like the library does.
    std::string request(const std::string& message);
    void send(const std::string& message);
    std::string receive();

    // Waits up to limit for the server to close or reset the connection.
    // Everything the server sends meanwhile is counted in bytesSeen().
    bool closedByServer(Millis limit);
    std::size_t bytesSeen() const { return seen; }
    // True when the next read finds the orderly end of the stream: not a
    // byte, not a reset, not the wait limit.
    bool seesOrderlyEnd();
    // Keeps writing filler one byte at a time, interval apart, up to count
    // bytes. True when the server dropped the connection before that: a
    // reader that is still waiting for more would keep it open.
    bool droppedWhileFed(char filler, int count, Millis interval);
    // Waits up to limit for the server's first bytes. A client queued behind
    // five sessions may wait longer than the library's own bound on the
    // public-key step, which starts only once the server has accepted it.
    bool awaitServer(Millis limit);
    // True when some byte from the server is waiting to be read now.
    bool hasPendingBytes();

    // Ends our direction of the stream, as a peer that has said all it will.
    void endStream();
    void close();
    // Closes with a reset instead of an orderly end of stream.
    void reset();
    bool isOpen() const { return connection.getSocket() > 0; }

private:
    void restoreWaitLimit();

    TCPSocket connection;
    Millis waitLimit;
    std::size_t seen = 0;
};

}  // namespace testsupport
