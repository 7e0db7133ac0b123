// SPDX-License-Identifier: MIT
#include "Handshake.h"

#include <algorithm>

#include "Failure.h"
#include "TCPSocket.h"

namespace securesocket {

// Runs either side of the key exchange as a state machine that does no input or output itself.
// PeerInput gathers the peer's bytes part by part, and each completed part moves HandshakeMachine
// to a step where the caller must do key work or a check and hand back the result. What is to be
// sent collects in output until the caller reports it sent. The methods that hand back a result do
// nothing when called out of step.
std::string publicKeyFrame(const CryptoPP::RSAFunction& ownPublicKey) {
    return wire::plainFrame(wire::publicKeyText(ownPublicKey));
}

// An unacceptable key leaves work.key empty. A failed wrap is kept as text instead of thrown, so
// that the key check still comes first; queueOwnBlock() reports it when the block is needed.
PeerKeyWork peerKeyWork(const std::string& peerKeyText, const wire::SessionKey& own,
                        CryptoPP::RandomNumberGenerator& rng) {
    PeerKeyWork work;
    work.key = acceptedPeerKey(peerKeyText, rng);
    if (!work.key) return work;
    try {
        work.block = wrapSessionKey(*work.key, rng, own.key, own.iv);
    } catch (const Failure& failure) {
        work.failure = failure.message();
    }
    return work;
}

PeerInput::PeerInput() : header(TCPSocket::kMaxPublicKeyMessage) {}

// The header is asked for one byte at a time because its end shows only once it is reached; a
// larger read could swallow the start of the key text.
std::size_t PeerInput::wanted() const {
    switch (part) {
        case Part::keyHeader:
            return 1;
        case Part::keyText:
            return keyTextLength - input.size();
        case Part::block:
            return wire::kSessionKeyBlockSize - input.size();
        default:
            return 0;
    }
}

// True once a part is complete. Bytes beyond wanted() are dropped without notice: with 100 still
// wanted, a feed of 150 loses 50, so the caller must not read more than wanted() from the stream.
bool PeerInput::feed(const char* bytes, std::size_t count) {
    count = std::min(count, wanted());
    if (count == 0) return false;
    if (part == Part::keyHeader) {
        if (!header.take(bytes[0])) return false;
        keyTextLength = header.payloadLength();
        // An empty key text is complete at once. In Part::keyText it would want 0 bytes, and no
        // later feed could finish it.
        part = keyTextLength == 0 ? Part::between : Part::keyText;
        return part == Part::between;
    }
    input.append(bytes, count);
    if (wanted() != 0) return false;
    part = Part::between;
    return true;
}

void PeerInput::readBlock() {
    input.clear();
    part = Part::block;
}

}  // namespace securesocket

namespace securesocket {

namespace {

wire::SessionKey drawnSessionKey(CryptoPP::RandomNumberGenerator& rng) {
    wire::SessionKey key{};
    rng.GenerateBlock(key.key, sizeof key.key);
    rng.GenerateBlock(key.iv, sizeof key.iv);
    return key;
}

}  // namespace

template <HandshakeRole role>
HandshakeMachine<role>::HandshakeMachine(std::string_view ownKeyFrame, CryptoPP::RandomNumberGenerator& rng)
    : HandshakeMachine(ownKeyFrame, drawnSessionKey(rng)) {}

template <HandshakeRole role>
HandshakeMachine<role>::HandshakeMachine(std::string_view ownKeyFrame, const wire::SessionKey& own)
    : ownKeyFrame(ownKeyFrame), ownKey(own) {
    // The server speaks first. The client's key frame waits for acceptPeerKey(), so a client that
    // rejects the server's key has sent nothing.
    if (role == HandshakeRole::server) output = this->ownKeyFrame;
}

template <HandshakeRole role>
HandshakeNeed HandshakeMachine<role>::need() const {
    switch (step) {
        case Step::keyWork:
            return Need::peerKeyWork;
        case Step::keyCheck:
            return Need::peerKeyCheck;
        case Step::unwrap:
            return Need::unwrap;
        case Step::blockCheck:
            return Need::blockCheck;
        case Step::finished:
            // The own block must be out whole before the session may start.
            return output.empty() ? Need::done : Need::bytes;
        case Step::refused:
            return Need::refused;
        default:
            return Need::bytes;
    }
}

template <HandshakeRole role>
void HandshakeMachine<role>::sent(std::size_t count) {
    output.erase(0, std::min(count, output.size()));
}

template <HandshakeRole role>
std::size_t HandshakeMachine<role>::wanted() const {
    return step == Step::peerKey || step == Step::peerBlock ? input.wanted() : 0;
}

template <HandshakeRole role>
void HandshakeMachine<role>::feed(const char* bytes, std::size_t count) {
    if (wanted() == 0) return;
    try {
        if (!input.feed(bytes, count)) return;
    } catch (const Failure& failure) {
        refuse(failure.message());
        return;
    }
    step = step == Step::peerBlock ? Step::unwrap : Step::keyWork;
}

template <HandshakeRole role>
void HandshakeMachine<role>::takePeerKeyWork(PeerKeyWork work) {
    if (step != Step::keyWork) return;
    input.clear();
    if (!work.key) {
        refuse("the peer's public key is not acceptable");
        return;
    }
    peerKey = std::move(*work.key);
    ownBlock = std::move(work.block);
    wrapFailure = std::move(work.failure);
    step = Step::keyCheck;
}

// A failed wrap shows here as a block of the wrong size. The block is appended, not assigned,
// because the server's key frame may still be partly unsent.
template <HandshakeRole role>
bool HandshakeMachine<role>::queueOwnBlock() {
    if (ownBlock.size() != wire::kSessionKeyBlockSize) {
        refuse(wrapFailure.empty() ? "TCP: Could not encrypt session key." : wrapFailure);
        return false;
    }
    output += ownBlock;
    ownBlock.clear();
    blockQueued = true;
    return true;
}

template <HandshakeRole role>
void HandshakeMachine<role>::acceptPeerKey() {
    if (step != Step::keyCheck) return;
    // On failure the step is already refused; going on would overwrite it with peerBlock.
    if (role == HandshakeRole::server && !queueOwnBlock()) return;
    if (role == HandshakeRole::client) output += ownKeyFrame;
    // The peer's block may start arriving before the own bytes are out whole.
    input.readBlock();
    step = Step::peerBlock;
}

template <HandshakeRole role>
void HandshakeMachine<role>::takeSessionKey(const wire::SessionKey& key) {
    if (step != Step::unwrap) return;
    peerKeyAndIV = key;
    step = Step::blockCheck;
}

// The client's block is queued only here, after the server's block has passed its check; need()
// then stays at bytes until that block has been sent.
template <HandshakeRole role>
void HandshakeMachine<role>::finish() {
    if (step != Step::blockCheck) return;
    if (role == HandshakeRole::client && !queueOwnBlock()) return;
    step = Step::finished;
}

// Drops whatever is still unsent. From here wanted() is 0 and the other steps' calls return early,
// so the refusal stands.
template <HandshakeRole role>
void HandshakeMachine<role>::refuse(std::string reason) {
    why = std::move(reason);
    step = Step::refused;
    output.clear();
}

// Meaningful only once need() says done: the step is not checked here, and before takeSessionKey()
// the peer's half is not yet set.
template <HandshakeRole role>
HandshakeSplit HandshakeMachine<role>::split() const {
    return {{ownKey, peerKeyAndIV}, peerKey, input.bytes()};
}

// The member bodies are in this source file, so other units can link only against the roles
// instantiated here.
template class HandshakeMachine<HandshakeRole::server>;
template class HandshakeMachine<HandshakeRole::client>;

}  // namespace securesocket
