// The secure socket library: one TCP/IPv4 endpoint with its RSA key pair,
// the peer's public key and the two AES-128 session keys.
//
// Layers, from the bottom (one source file each):
//   Transport.cpp        descriptor state, exact reads and writes
//   PlainFrames.cpp      "<decimal length>\0<payload>" frames for the public keys
//   KeyMaterial.cpp      RSA key pair, key files, session key
//   KeyExchange.cpp      public keys, then the two 128-byte session-key blocks
//   EncryptedChannel.cpp AES-128-CBC frames: 16-byte length block, then the body
//   AesCbc.cpp           the frames' bulk AES-128-CBC, through OpenSSL's libcrypto
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <string>

#include <cryptopp/cryptlib.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>

// The library's one failure type. Deliberately not derived from std::exception:
// callers catch it by reference and print getMessage() on a line of its own.
class SocketException {
public:
    explicit SocketException(const std::string& message);
    std::string getMessage() const;

private:
    std::string message;
};

class TCPSocket {
public:
    static constexpr int kSessionKeySize = 16;
    // A plain frame only ever carries public-key text of a few hundred bytes.
    static constexpr int kMaxPlainFrame = 65536;
    // The body length travels as a signed 32-bit count.
    static constexpr long long kMaxBodyLength = 2147483647LL - 15;  // 2,147,483,632
    static constexpr long long kMaxMessageLength = kMaxBodyLength - 1;

    TCPSocket();
    // Does not close the descriptor: owners call close() first.
    ~TCPSocket();
    TCPSocket(const TCPSocket&) = delete;
    TCPSocket& operator=(const TCPSocket&) = delete;

    // Transport. sock is -1 while fresh, the descriptor while open, 0 once closed.
    int getSocket() const;
    void create();
    void bind(std::string addressText, int port);
    void listen(int backlog);
    void accept(TCPSocket* connection);
    void connect(std::string hostText, int port);
    int readExact(void* buffer, int n);
    int writeExact(const void* data, int n);
    void close();

    // Plain frames, used only for the public keys of the key exchange.
    void sendPlain(const std::string& message);
    void receivePlain(std::string& message);

    // Key material.
    void initKeys(const std::string& publicKeyPath, const std::string& privateKeyPath);
    void generateKeyPair();
    void generateSessionKey();
    static void loadKey(const std::string& path, CryptoPP::CryptoMaterial* key);
    static void saveKey(const std::string& path, const CryptoPP::CryptoMaterial* key);
    void adoptKeys(const CryptoPP::RSAFunction* publicKeyToCopy,
                   const CryptoPP::InvertibleRSAFunction* privateKeyToCopy,
                   const unsigned char* sessionKey, const unsigned char* sessionIV);
    CryptoPP::InvertibleRSAFunction* getPrivateKey();
    CryptoPP::RSAFunction* getPublicKey();
    unsigned char* getSessionKey();
    unsigned char* getSessionIV();

    // Key exchange. The server runs sendPublicKey, receivePublicKey,
    // sendSessionKey, receiveSessionKey; the client the mirror order.
    bool sendPublicKey();
    bool receivePublicKey();
    void sendSessionKey();
    void receiveSessionKey();
    std::string rsaEncrypt(const std::string& plaintext);
    std::string rsaDecrypt(const std::string& ciphertext);

    // Encrypted channel. On failure the caller's string keeps its content.
    TCPSocket& send(const std::string& message);
    TCPSocket& receive(std::string& message);
    // Receives one message and returns its length without keeping its bytes,
    // so that a payload of any size costs a fixed amount of memory.
    std::size_t receiveAndCount();
    std::string aesEncrypt(const std::string& plaintext);
    std::string aesDecrypt(const std::string& ciphertext);

private:
    int sock;
    sockaddr_in address;
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::InvertibleRSAFunction privateKey;
    CryptoPP::RSAFunction publicKey;
    CryptoPP::RSAFunction peerPublicKey;
    unsigned char sendKey[kSessionKeySize];
    unsigned char sendIV[kSessionKeySize];
    unsigned char receiveKey[kSessionKeySize];
    unsigned char receiveIV[kSessionKeySize];
};
