// SPDX-License-Identifier: MIT
#include "ServerHandshake.h"

#include <algorithm>
#include <utility>

namespace securesocket {

// Moves one server-side key exchange forward through a single step field. Incoming bytes collect
// in input, which holds first the peer's key text and later its session-key block; outgoing bytes
// queue in output until sent drops them. The methods that take a result ignore a call made outside
// their own step. Failures lead to refuse, which ends the exchange.
std::string publicKeyFrame(const CryptoPP::RSAFunction& ownPublicKey) {
    return wire::plainFrame(wire::publicKeyText(ownPublicKey));
}

PeerKeyWork peerKeyWork(const std::string& peerKeyText, const wire::SessionKey& own,
                        CryptoPP::RandomNumberGenerator& rng) {
    PeerKeyWork work;
    // A rejected text returns with key empty. A failed wrap returns with the key set, no block and
    // the reason in failure, so both travel as data to the thread that owns the handshake.
    work.key = acceptedPeerKey(peerKeyText, rng);
    if (!work.key) return work;
    try {
        work.block = wrapSessionKey(*work.key, rng, own.key, own.iv);
    } catch (const SocketException& error) {
        work.failure = error.getMessage();
    }
    return work;
}

ServerHandshake::ServerHandshake(std::string_view ownKeyFrame, CryptoPP::RandomNumberGenerator& rng)
    : header(TCPSocket::kMaxPublicKeyMessage), output(ownKeyFrame) {
    // A key of its own for every connection: one shared by all would let
    // every client read the replies to every other.
    rng.GenerateBlock(ownKey.key, sizeof ownKey.key);
    rng.GenerateBlock(ownKey.iv, sizeof ownKey.iv);
}

ServerHandshake::Need ServerHandshake::need() const {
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

// A count beyond what is queued empties the queue.
void ServerHandshake::sent(std::size_t count) { output.erase(0, std::min(count, output.size())); }

std::size_t ServerHandshake::wanted() const {
    switch (step) {
        case Step::keyHeader:
            return 1;  // the header decides after each byte whether the next may be read
        case Step::keyText:
            // With a key text of 300 bytes and 120 taken, 180 are wanted. feed caps its input by
            // this, so the subtraction cannot wrap.
            return keyTextLength - input.size();
        case Step::peerBlock:
            return wire::kSessionKeyBlockSize - input.size();
        default:
            return 0;
    }
}

void ServerHandshake::feed(const char* bytes, std::size_t count) {
    // The limit is computed once, for the current step. During the header that is one byte per
    // call, so the caller must ask wanted() again before each feed.
    count = std::min(count, wanted());
    for (std::size_t i = 0; i < count && step != Step::refused; ++i) {
        if (step == Step::keyHeader) {
            takeHeaderByte(bytes[i]);
            continue;
        }
        input.push_back(bytes[i]);
        if (step == Step::keyText && input.size() == keyTextLength) step = Step::keyWork;
    }
    if (step == Step::peerBlock && input.size() == wire::kSessionKeyBlockSize) step = Step::unwrap;
}

void ServerHandshake::takeHeaderByte(char c) {
    try {
        if (!header.take(c)) return;
    } catch (const SocketException& error) {
        refuse(error.getMessage());
        return;
    }
    keyTextLength = header.payloadLength();
    // An empty text goes straight to the key work; keyText would want zero bytes and never move
    // on.
    step = keyTextLength == 0 ? Step::keyWork : Step::keyText;
}

void ServerHandshake::takePeerKeyWork(PeerKeyWork work) {
    if (step != Step::keyWork) return;
    // The peer's block is counted from an empty input. This also empties peerKeyText(), so the
    // caller must be done with it.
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

void ServerHandshake::acceptPeerKey() {
    if (step != Step::keyCheck) return;
    // The wrap's result is judged only here, after the caller's own check of the key, so a refusal
    // from that check comes first.
    if (ownBlock.size() != wire::kSessionKeyBlockSize) {
        refuse(wrapFailure.empty() ? "TCP: Could not encrypt session key." : wrapFailure);
        return;
    }
    output += ownBlock;
    ownBlock.clear();
    // The peer's block may start arriving before the own one is out whole.
    step = Step::peerBlock;
}

void ServerHandshake::takeSessionKey(const wire::SessionKey& key) {
    if (step != Step::unwrap) return;
    peerKeyAndIV = key;
    step = Step::blockCheck;
}

void ServerHandshake::finish() {
    if (step == Step::blockCheck) step = Step::finished;
}

void ServerHandshake::refuse(std::string reason) {
    why = std::move(reason);
    step = Step::refused;
    // Anything still queued is dropped, so a refused peer is sent nothing more from here.
    output.clear();
}

}  // namespace securesocket
