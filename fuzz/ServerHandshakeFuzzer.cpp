// SPDX-License-Identifier: MIT
// The server's handshake machine on hostile input, as the server's loop
// drives it: the first byte picks how many bytes each feed may carry (1 to
// 256), the rest is the peer's stream. The peer-key work runs in place,
// every peer check passes and the block is unwrapped with the fixed private
// key, so that a stream of the fixed pair's own key and block reaches the
// end. Nothing may escape, and:
//   - a feed never takes more than wanted(), and the machine never takes a
//     byte past the peer's part (a header, at most 1,024 key bytes, 128);
//   - a refused machine wants nothing more and has nothing left to send;
//   - a finished one has sent its whole part.
#include "Failure.h"
#include "Harness.h"
#include "ServerHandshake.h"

namespace {

using fuzzing::require;
using securesocket::ServerHandshake;
using Need = ServerHandshake::Need;
namespace wire = securesocket::wire;

constexpr std::size_t kMostTaken =
    wire::kMaxPlainFrameHeaderSize + 1 + TCPSocket::kMaxPublicKeyMessage + wire::kSessionKeyBlockSize;

bool isDecision(Need need) {
    return need == Need::peerKeyWork || need == Need::peerKeyCheck || need == Need::unwrap ||
           need == Need::blockCheck;
}

// The steps between the bytes, as the loop takes them.
void decide(ServerHandshake& handshake, CryptoPP::RandomNumberGenerator& rng) {
    switch (handshake.need()) {
        case Need::peerKeyWork:
            handshake.takePeerKeyWork(
                securesocket::peerKeyWork(handshake.peerKeyText(), handshake.ownSessionKey(), rng));
            return;
        case Need::peerKeyCheck:
            handshake.acceptPeerKey();
            return;
        case Need::unwrap:
            try {
                handshake.takeSessionKey(securesocket::unwrapSessionKeyBlock(fuzzing::fixedPrivateKey(), rng,
                                                                             handshake.peerBlock()));
            } catch (const securesocket::Failure& failure) {
                handshake.refuse(failure.message());
            }
            return;
        case Need::blockCheck:
            handshake.finish();
            return;
        default:
            return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::Input input(data, size);
    const std::size_t chunk = input.takeByte() % 256 + 1;
    const std::string stream = input.rest();

    static const std::string ownKeyFrame = securesocket::publicKeyFrame(fuzzing::fixedPublicKey());
    CryptoPP::AutoSeededRandomPool rng;
    ServerHandshake handshake(ownKeyFrame, rng);
    std::size_t taken = 0;
    for (;;) {
        while (isDecision(handshake.need())) decide(handshake, rng);
        handshake.sent(handshake.pending().size());
        if (handshake.need() != Need::bytes) break;
        const std::size_t wanted = handshake.wanted();
        if (wanted == 0 || taken == stream.size()) break;
        const std::size_t now = std::min({chunk, wanted, stream.size() - taken});
        handshake.feed(stream.data() + taken, now);
        taken += now;
        require(taken <= kMostTaken, "the machine took bytes past the peer's part of the exchange");
    }
    if (handshake.need() == Need::refused)
        require(handshake.wanted() == 0 && handshake.pending().empty(),
                "a refused machine still wants bytes or has bytes to send");
    if (handshake.need() == Need::done)
        require(handshake.pending().empty() && taken <= kMostTaken,
                "a finished machine has not sent its part");
    return 0;
}
