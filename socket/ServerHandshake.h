// SPDX-License-Identifier: MIT
// The server's half of one key exchange as a machine that is fed bytes and
// says what to send and what it needs next. It never touches a descriptor,
// so a loop can drive many of them side by side, each from the readiness of
// its own connection; the deadline and the descriptor are the loop's.
//
// The steps, in the protocol's order: the own public-key message goes out;
// the peer's plain-frame header is taken a byte at a time, then its
// public-key text; the caller reads that text and wraps the own session key
// under it (peerKeyWork, one call that may run anywhere); the caller checks
// the key; the own session-key block goes out; the peer's 128-byte block is
// taken; the caller unwraps it (the RSA private-key operation, one call that
// may run anywhere too) and checks it.
#pragma once

#include <cryptopp/cryptlib.h>
#include <cryptopp/rsa.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "WireFormat.h"

namespace securesocket {

// What the peer-key work gives: the peer's key when its text is one this end
// accepts, and the own session key and IV wrapped under it, or why that
// failed.
struct PeerKeyWork {
    std::optional<CryptoPP::RSAFunction> key;
    std::string block;
    std::string failure;
};

class ServerHandshake {
public:
    enum class Need {
        bytes,         // feed what the peer sends, write what pending() holds
        peerKeyWork,   // peerKeyText() is complete: takePeerKeyWork or refuse
        peerKeyCheck,  // peerPublicKey() has passed validation: acceptPeerKey or refuse
        unwrap,        // peerBlock() is complete: takeSessionKey or refuse
        blockCheck,    // peerSessionKey() is known: finish or refuse
        done,          // everything sent, both keys known
        refused,
    };

    // Draws this connection's own session key from rng and queues
    // ownKeyFrame, the own public-key message as publicKeyFrame renders it.
    // A caller renders it once per key, since the decimal text of the
    // modulus is the dearest step of the machine's own work.
    ServerHandshake(std::string_view ownKeyFrame, CryptoPP::RandomNumberGenerator& rng);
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

    // The result of peerKeyWork on peerKeyText() and ownSessionKey(), from
    // any thread: a peer without an accepted key is refused.
    void takePeerKeyWork(PeerKeyWork work);
    // Queues the own block; a work that gave none refuses the peer instead.
    void acceptPeerKey();
    void takeSessionKey(const wire::SessionKey& key);
    void finish();
    void refuse(std::string why);
    // Why the peer was refused, for a caller that asks.
    const std::string& failure() const { return why; }

    const std::string& peerKeyText() const { return input; }
    const CryptoPP::RSAFunction& peerPublicKey() const { return peerKey; }
    const std::string& peerBlock() const { return input; }
    const wire::SessionKey& ownSessionKey() const { return ownKey; }
    const wire::SessionKey& peerSessionKey() const { return peerKeyAndIV; }

private:
    enum class Step {
        keyHeader,
        keyText,
        keyWork,
        keyCheck,
        peerBlock,
        unwrap,
        blockCheck,
        finished,
        refused
    };

    void takeHeaderByte(char c);

    Step step = Step::keyHeader;
    wire::PlainFrameHeader header;
    std::size_t keyTextLength = 0;
    std::string input;
    std::string output;
    CryptoPP::RSAFunction peerKey;
    // The own block from the peer-key work, or why there is none.
    std::string ownBlock;
    std::string wrapFailure;
    wire::SessionKey ownKey{};
    wire::SessionKey peerKeyAndIV{};
    std::string why;
};

// The own public-key message as it goes on the wire: a plain frame of the
// key's text.
std::string publicKeyFrame(const CryptoPP::RSAFunction& ownPublicKey);
// The peer-key step of an exchange: the peer's text as a key this end
// accepts (acceptedPeerKey) and, for one, the own key and IV wrapped under it
// (wrapSessionKey). Safe on any thread with an rng of that thread's own.
PeerKeyWork peerKeyWork(const std::string& peerKeyText, const wire::SessionKey& own,
                        CryptoPP::RandomNumberGenerator& rng);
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
