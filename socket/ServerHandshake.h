// SPDX-License-Identifier: MIT
// The server's half of one key exchange as a machine that is fed bytes and
// says what to send and what it needs next. It never touches a descriptor,
// so a loop can drive many of them side by side, each from the readiness of
// its own connection; the deadline and the descriptor are the loop's.
//
// The steps, in the protocol's order: the own public-key message goes out;
// the peer's plain-frame header is taken a byte at a time, then its
// public-key text; the caller checks that key; the own session-key block
// goes out; the peer's 128-byte block is taken; the caller unwraps it (the
// RSA private-key operation, one call that may run anywhere) and checks it.
#pragma once

#include <cryptopp/cryptlib.h>
#include <cryptopp/rsa.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "WireFormat.h"

namespace securesocket {

class ServerHandshake {
public:
    enum class Need {
        bytes,         // feed what the peer sends, write what pending() holds
        peerKeyCheck,  // peerPublicKey() has passed validation: acceptPeerKey or refuse
        unwrap,        // peerBlock() is complete: takeSessionKey or refuse
        blockCheck,    // peerSessionKey() is known: finish or refuse
        done,          // everything sent, both keys known
        refused,
    };

    // Draws this connection's own session key from rng, which must outlive
    // the machine, and queues the own public-key message.
    ServerHandshake(const CryptoPP::RSAFunction& ownPublicKey, CryptoPP::RandomNumberGenerator& rng);
    ServerHandshake(const ServerHandshake&) = delete;
    ServerHandshake& operator=(const ServerHandshake&) = delete;

    Need need() const;
    // Bytes for the peer, in order; sent(n) drops the first n once written.
    std::string_view pending() const { return output; }
    void sent(std::size_t count);
    // How many bytes feed takes now: never a byte past the peer's part of
    // the exchange, so that its first encrypted frame stays unread.
    std::size_t wanted() const;
    // Takes up to wanted() bytes; a frame header or key that cannot be used
    // refuses the peer.
    void feed(const char* bytes, std::size_t count);

    void acceptPeerKey();
    void takeSessionKey(const wire::SessionKey& key);
    void finish();
    void refuse(std::string why);
    // Why the peer was refused, for a caller that asks.
    const std::string& failure() const { return why; }

    const CryptoPP::RSAFunction& peerPublicKey() const { return peerKey; }
    const std::string& peerBlock() const { return input; }
    const wire::SessionKey& ownSessionKey() const { return ownKey; }
    const wire::SessionKey& peerSessionKey() const { return peerKeyAndIV; }

private:
    enum class Step { keyHeader, keyText, keyCheck, peerBlock, unwrap, blockCheck, finished, refused };

    void takeHeaderByte(char c);
    void takePeerKeyText();

    CryptoPP::RandomNumberGenerator& rng;
    Step step = Step::keyHeader;
    wire::PlainFrameHeader header;
    std::size_t keyTextLength = 0;
    std::string input;
    std::string output;
    CryptoPP::RSAFunction peerKey;
    wire::SessionKey ownKey{};
    wire::SessionKey peerKeyAndIV{};
    std::string why;
};

// The peer's public-key message as a key this end accepts: in the canonical
// text, 1024 bits, passing validation. Nothing for any other text.
std::optional<CryptoPP::RSAFunction> acceptedPeerKey(const std::string& text,
                                                     CryptoPP::RandomNumberGenerator& rng);
// The own session key and IV wrapped under the peer's key: exactly one
// 128-byte block. Throws SocketException for a key that cannot give one.
std::string wrapSessionKey(const CryptoPP::RSAFunction& peerKey, CryptoPP::RandomNumberGenerator& rng,
                           const unsigned char key[wire::kSessionKeySize],
                           const unsigned char iv[wire::kSessionKeySize]);
// The key and IV a peer's 128-byte block carries, unwrapped with the private
// key: the one RSA private-key operation of an exchange. Throws
// SocketException for a block that does not unwrap. Safe on any thread with
// an rng of that thread's own.
wire::SessionKey unwrapSessionKeyBlock(const CryptoPP::InvertibleRSAFunction& privateKey,
                                       CryptoPP::RandomNumberGenerator& rng, const std::string& block);

}  // namespace securesocket
