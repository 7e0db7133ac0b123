// SPDX-License-Identifier: MIT
// What the handshake machines of the two roles share: what a machine asks
// for next, the peer-key work, the reading of the peer's part of an
// exchange, and the split that a finished machine hands over. Not part of
// the library's interface.
#pragma once

#include <cryptopp/rsa.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "Failure.h"
#include "WireFormat.h"
#include "WireRules.h"

namespace securesocket {

// The two AES-128 keys with their IVs that a connection's messages travel
// under once the exchange has run.
struct SessionKeys {
    wire::SessionKey send{};     // the own key: every frame this end writes
    wire::SessionKey receive{};  // the peer's: every frame this end reads
};

enum class HandshakeNeed {
    bytes,         // feed what the peer sends, write what pending() holds
    peerKeyWork,   // peerKeyText() is complete: takePeerKeyWork or refuse
    peerKeyCheck,  // peerPublicKey() has passed validation: acceptPeerKey or refuse
    unwrap,        // peerBlock() is complete: takeSessionKey or refuse
    blockCheck,    // peerSessionKey() is known: finish or refuse
    done,          // everything sent, both keys known: split() hands them over
    refused,
};

// What the peer-key work gives: the peer's key when its text is one this end
// accepts, and the own session key and IV wrapped under it, or why that
// failed.
struct PeerKeyWork {
    std::optional<CryptoPP::RSAFunction> key;
    std::string block;
    std::string failure;
};

// A finished exchange: the keys of the data phase, and the facts the checks
// look at.
struct HandshakeSplit {
    SessionKeys keys;
    CryptoPP::RSAFunction peerPublicKey;
    std::string peerBlock;  // the peer's 128-byte session-key block as it arrived
};

// The peer's part of an exchange as it arrives: first the plain frame of its
// public-key text, its header a byte at a time, so that the header decides
// after each byte whether the next may be read at all; later, once asked,
// its 128-byte session-key block. It never asks for a byte past the part
// being read, so the peer's first encrypted frame stays unread.
class PeerInput {
public:
    PeerInput();

    // How many bytes feed takes now; 0 between the parts.
    std::size_t wanted() const;
    // Takes up to wanted() bytes; true once the part being read is complete.
    // Throws the Failure of a frame header that cannot be used.
    bool feed(const char* bytes, std::size_t count);
    // Starts on the block, dropping the key text.
    void readBlock();
    bool readingBlock() const { return part == Part::block; }
    // The key text, then the block, as far as they have arrived.
    const std::string& bytes() const { return input; }
    void clear() { input.clear(); }

private:
    enum class Part { keyHeader, keyText, block, between };

    Part part = Part::keyHeader;
    wirerules::PlainHeader header;
    std::size_t keyTextLength = 0;
    std::string input;
};

// The two halves of the exchange differ only in when the own messages go
// out: the server sends its public key first and its block once it has
// accepted the client's key; the client sends its public key once it has
// accepted the server's, and its block last, after the server's block has
// passed its check. ServerHandshake.h and ClientHandshake.h name them.
enum class HandshakeRole { server, client };

template <HandshakeRole role>
class HandshakeMachine {
public:
    using Need = HandshakeNeed;

    // Draws this connection's own session key from rng: a key of its own for
    // every connection, since one shared by all would let every client read
    // the replies to every other. ownKeyFrame is the own public-key message
    // as publicKeyFrame renders it; a caller renders it once per key, since
    // the decimal text of the modulus is the dearest step of the work.
    HandshakeMachine(std::string_view ownKeyFrame, CryptoPP::RandomNumberGenerator& rng);
    // The same under an own session key the caller chose (the client keeps
    // the one it drew at its start).
    HandshakeMachine(std::string_view ownKeyFrame, const wire::SessionKey& own);
    HandshakeMachine(const HandshakeMachine&) = delete;
    HandshakeMachine& operator=(const HandshakeMachine&) = delete;

    Need need() const;
    // Bytes for the peer, in order; sent(n) drops the first n once written.
    std::string_view pending() const { return output; }
    void sent(std::size_t count);
    // How many bytes feed takes now: never a byte past the peer's part of
    // the exchange, so that its first encrypted frame stays unread.
    std::size_t wanted() const;
    // Takes up to wanted() bytes; a frame header that cannot be used refuses
    // the peer.
    void feed(const char* bytes, std::size_t count);
    // Whether what feed takes now is the peer's block, not its key.
    bool readingBlock() const { return input.readingBlock(); }

    // The result of peerKeyWork on peerKeyText() and ownSessionKey(), from
    // any thread: a peer without an accepted key is refused.
    void takePeerKeyWork(PeerKeyWork work);
    // The peer's key passed the caller's check. The server queues its block
    // here, or is refused when the work gave none; the client queues its
    // public key.
    void acceptPeerKey();
    void takeSessionKey(const wire::SessionKey& key);
    // The peer's block passed the caller's check. The client queues its block
    // here, or is refused when the work gave none.
    void finish();
    void refuse(std::string why);
    // Why the peer was refused, for a caller that asks.
    const std::string& failure() const { return why; }
    // Whether pending() holds the own block, and once it is written whole.
    bool sendingBlock() const { return blockQueued && !output.empty(); }
    bool ownBlockSent() const { return blockQueued && output.empty(); }

    const std::string& peerKeyText() const { return input.bytes(); }
    const CryptoPP::RSAFunction& peerPublicKey() const { return peerKey; }
    const std::string& peerBlock() const { return input.bytes(); }
    const wire::SessionKey& ownSessionKey() const { return ownKey; }
    const wire::SessionKey& peerSessionKey() const { return peerKeyAndIV; }
    // Once done: the channel's keys and what the checks looked at.
    HandshakeSplit split() const;

private:
    enum class Step { peerKey, keyWork, keyCheck, peerBlock, unwrap, blockCheck, finished, refused };

    // Queues the own block, or refuses when the peer-key work made none.
    bool queueOwnBlock();

    Step step = Step::peerKey;
    PeerInput input;
    std::string ownKeyFrame;
    std::string output;
    CryptoPP::RSAFunction peerKey;
    // The own block from the peer-key work, or why there is none.
    std::string ownBlock;
    std::string wrapFailure;
    bool blockQueued = false;
    wire::SessionKey ownKey{};
    wire::SessionKey peerKeyAndIV{};
    std::string why;
};

extern template class HandshakeMachine<HandshakeRole::server>;
extern template class HandshakeMachine<HandshakeRole::client>;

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
// Why acceptedPeerKey refused, in the words a failure gives, and the failure
// that carries it.
extern const char* const kPeerKeyRefused;
Failure peerKeyRefused();
// The own session key and IV wrapped under the peer's key: exactly one
// 128-byte block. Throws a Failure for a key that cannot give one.
std::string wrapSessionKey(const CryptoPP::RSAFunction& peerKey, CryptoPP::RandomNumberGenerator& rng,
                           const unsigned char key[wire::kSessionKeySize],
                           const unsigned char iv[wire::kSessionKeySize]);
// The key and IV a peer's 128-byte block carries, unwrapped with the private
// key: the one RSA private-key operation of an exchange. Throws a
// Failure for a block that does not unwrap. Safe on any thread with
// an rng of that thread's own.
wire::SessionKey unwrapSessionKeyBlock(const CryptoPP::InvertibleRSAFunction& privateKey,
                                       CryptoPP::RandomNumberGenerator& rng, const std::string& block);

}  // namespace securesocket
