// Both ends of hostile and well-behaved connections on 127.0.0.1, built on
// the secure socket library so that every step of the key exchange and every
// frame can be taken, skipped or spoiled on its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <cryptopp/integer.h>
#include <cryptopp/rsa.h>

#include "TCPSocket.h"

namespace reliability {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// Sanitizer builds run several times slower: waits grow and loops shrink.
// Their allocators also hold freed memory back in quarantine, so resident
// memory says nothing about the program's own use of it there.
#ifdef SANITIZED_BUILD
constexpr int kSlowdown = 4;
constexpr bool kResidentMemoryMeaningful = false;
#else
constexpr int kSlowdown = 1;
constexpr bool kResidentMemoryMeaningful = true;
#endif
// A count of iterations scaled down for sanitizer builds, never below 1.
int scaled(int count);
// A bound on a wait, scaled up for sanitizer builds.
Millis bounded(Millis wait);

// ---- Bytes of the wire format, built by hand ----

// The public-key message: "<modulus>. <exponent>."
std::string publicKeyText(const CryptoPP::Integer& modulus, const CryptoPP::Integer& exponent);
// A plain frame with the given header text (normally the decimal length).
std::string plainFrame(const std::string& header, const std::string& payload);
std::string plainFrame(const std::string& payload);
// AES-128-CBC from the given key and IV, without padding: plaintext is a
// whole number of blocks, so the padding is whatever its last block says.
std::string cbcWithoutPadding(const unsigned char* key, const unsigned char* iv, const std::string& plaintext);
// AES-128-CBC with PKCS #7 padding, as every conforming frame part is.
std::string cbcPadded(const unsigned char* key, const unsigned char* iv, const std::string& plaintext);
// RSAES-OAEP (SHA-1) of plaintext under key, as a 128-byte block for 1024-bit keys.
std::string oaepWrap(const CryptoPP::RSAFunction& key, const std::string& plaintext);
// The number as exactly size bytes, most significant first.
std::string bigEndian(const CryptoPP::Integer& number, std::size_t size);
// A fresh RSA key pair of the given size with exponent 17.
CryptoPP::InvertibleRSAFunction freshKeyPair(unsigned int bits);

// The client key pair every peer of a test process shares: generating one
// per connection would only cost time.
const CryptoPP::InvertibleRSAFunction& sharedClientKey();

// The client end of one connection to a server on 127.0.0.1.
class Peer {
public:
    // Connects; every later wait on the connection is bounded by waitLimit.
    explicit Peer(int port, Millis waitLimit = bounded(30s));
    ~Peer();  // closes the connection if still open
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // The four client steps of the key exchange, in their fixed order.
    bool receiveServerKey();
    bool sendOwnKey();
    bool receiveServerBlock();
    void sendOwnBlock();
    bool exchangeKeys();

    // The own session key and IV, under which the server decrypts our frames.
    const unsigned char* ownKey() { return connection.getSessionKey(); }
    const unsigned char* ownIV() { return connection.getSessionIV(); }
    const CryptoPP::RSAFunction& ownPublicKey() { return *connection.getPublicKey(); }
    TCPSocket& socket() { return connection; }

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

// Connections opened by this process so far, for the figures of a run.
long connectionsOpened();

// A bare TCP connection to 127.0.0.1:port with nothing on top, for floods.
// Returns the descriptor, or -1 when the connection could not be made.
int rawConnect(int port, Millis limit);

}  // namespace reliability
