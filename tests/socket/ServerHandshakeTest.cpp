// SPDX-License-Identifier: MIT
// The server's handshake machine, fed the bytes of a real library client in
// pieces of every size and bytes built by hand: done with the keys both ends
// agree on and not a byte of the first frame taken, or refused at the byte
// that shows the peer unusable.
#include <gtest/gtest.h>
#include <poll.h>

#include <cstring>
#include <thread>

#include "LoopbackPeer.h"
#include "ServerHandshake.h"

namespace {

using namespace sockettest;
using securesocket::ServerHandshake;
using Need = ServerHandshake::Need;
using Clock = std::chrono::steady_clock;

// Plays the loop around ServerHandshake: need() names what the machine is waiting for, and the
// tests answer each stop with the matching call. A connection that goes through passes from bytes
// to the peer-key work and its check, takes more bytes, then has the session key unwrapped and
// checked; refused can end it earlier. One test runs that whole path against a client thread over
// a LibraryLink, while the others feed strings straight into feed() and look at need(), wanted()
// and pending() at each stop.
std::string bytesOf(const unsigned char* data) {
    return std::string(reinterpret_cast<const char*>(data), 16);
}

// The peer-key work done in place, as a crypto thread does it.
void doPeerKeyWork(ServerHandshake& handshake, CryptoPP::RandomNumberGenerator& rng) {
    // The own session key goes in as well because the result carries a block that wraps it for the
    // peer.
    handshake.takePeerKeyWork(
        securesocket::peerKeyWork(handshake.peerKeyText(), handshake.ownSessionKey(), rng));
}

// Runs the machine over the server end of link as a loop would, at most
// chunk bytes per feed, with every peer check passing.
Need drive(ServerHandshake& handshake, TCPSocket& end, TCPSocket& keys, std::size_t chunk,
           CryptoPP::RandomNumberGenerator& rng) {
    // A stalled exchange leaves the loop after 10 seconds and returns the unfinished need, so the
    // caller's comparison with done fails and names the state.
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
        // Stops that want no bytes are answered and looked at again at once, since one answer may
        // lead straight to the next stop. Only Need::bytes breaks out to the socket work below.
        switch (handshake.need()) {
            case Need::done:
            case Need::refused:
                return handshake.need();
            case Need::peerKeyWork:
                doPeerKeyWork(handshake, rng);
                continue;
            case Need::peerKeyCheck:
                handshake.acceptPeerKey();
                continue;
            case Need::unwrap:
                // The client wrapped its block for the server's public key, so it takes the
                // private key held by keys to open it.
                handshake.takeSessionKey(
                    securesocket::unwrapSessionKeyBlock(*keys.getPrivateKey(), rng, handshake.peerBlock()));
                continue;
            case Need::blockCheck:
                handshake.finish();
                continue;
            case Need::bytes:
                break;
        }
        const std::string_view out = handshake.pending();
        // sent() is told the count that was written, not out.size(), so after a short write the
        // rest stays pending for a later pass.
        if (!out.empty()) handshake.sent(end.writeAvailable(out.data(), out.size()));
        pollfd readable{end.getSocket(), POLLIN, 0};
        // With nothing wanted the socket must not be read, even if output is still owed. The 100
        // ms limit on poll() brings a silent connection back to the deadline check.
        if (handshake.wanted() == 0 || ::poll(&readable, 1, 100) <= 0) continue;
        char buffer[2048];
        // The smallest limit counts: chunk 7 with 128 bytes wanted reads 7, chunk 2048 with 3
        // wanted reads 3. Stopping at wanted() is what leaves the frame behind the handshake in
        // the socket.
        const std::size_t got =
            end.readAvailable(buffer, std::min({chunk, handshake.wanted(), sizeof buffer}));
        handshake.feed(buffer, got);
    }
    return handshake.need();
}

// The parameter is the chunk given to drive(), the most bytes one feed may bring.
class ServerHandshakeFedInPieces : public ::testing::TestWithParam<std::size_t> {};

// Both ends wait for each other's messages, so the client needs a thread of its own. It sends its
// first frame as soon as its side is through, and those bytes may already lie in the server's
// socket while the machine is still finishing.
TEST_P(ServerHandshakeFedInPieces, AgreesWithALibraryClientAndLeavesItsFirstFrameUnread) {
    LibraryLink link;
    link.server.generateKeyPair();
    link.client.generateKeyPair();
    link.client.generateSessionKey();
    CryptoPP::AutoSeededRandomPool rng;
    ServerHandshake handshake(securesocket::publicKeyFrame(*link.server.getPublicKey()), rng);
    // A plain bool is enough: the client thread writes it, and it is read here only after join().
    bool clientOk = false;
    std::thread client([&] {
        clientOk = exchangeKeysAsClient(link.client);
        if (clientOk) link.client.send("first frame");
    });
    const Need need = drive(handshake, link.server, link.server, GetParam(), rng);
    // Joined before the assertions, because ASSERT returns from the test and destroying a thread
    // that is still joinable ends the process.
    client.join();
    ASSERT_EQ(need, Need::done) << handshake.failure();
    ASSERT_TRUE(clientOk);

    EXPECT_EQ(bytesOf(handshake.peerSessionKey().key), bytesOf(link.client.getSessionKey()));
    EXPECT_EQ(bytesOf(handshake.peerSessionKey().iv), bytesOf(link.client.getSessionIV()));
    EXPECT_NE(bytesOf(handshake.ownSessionKey().key), bytesOf(link.server.getSessionKey()))
        << "the connection's own key is drawn afresh";
    // Installed as a loop installs it, the connection reads the client's
    // first frame whole, and the client reads the reply.
    const securesocket::wire::SessionKey& own = handshake.ownSessionKey();
    // Copied by value first, so that the arguments do not depend on what the getters point at
    // while the same socket takes the keys over.
    const CryptoPP::RSAFunction publicKey = *link.server.getPublicKey();
    const CryptoPP::InvertibleRSAFunction privateKey = *link.server.getPrivateKey();
    link.server.adoptKeys(&publicKey, &privateKey, own.key, own.iv);
    link.server.adoptPeerPublicKey(handshake.peerPublicKey());
    link.server.adoptPeerSessionKey(handshake.peerSessionKey().key, handshake.peerSessionKey().iv,
                                    handshake.peerBlock());
    std::string message;
    link.server.receive(message);
    EXPECT_EQ(message, "first frame");
    // The first frame covered one direction; the reply covers the other, in which the server sends
    // with the keys just installed.
    link.server.send("reply");
    link.client.receive(message);
    EXPECT_EQ(message, "reply");
}

// 1 cuts the messages at every byte. 2048 equals the buffer in drive(), so there only wanted()
// shortens a read.
INSTANTIATE_TEST_SUITE_P(Chunk, ServerHandshakeFedInPieces, ::testing::Values(1, 7, 128, 2048));

// A takenAtRefusal of 0 is no count of bytes: it stands for everything but the last byte, for rows
// whose length depends on a key.
struct Refusal {
    const char* name;
    // A function, so that a row can build on the peer's key and the costly 2048-bit pair is made
    // only when its row runs.
    std::function<std::string(const CryptoPP::RSAFunction& key)> bytes;
    // Bytes the machine must have taken when it refuses.
    std::size_t takenAtRefusal;
};

// The message text alone; plainFrame() adds the header. The machine's peerKeyText() is compared
// with this form.
std::string keyText(const CryptoPP::RSAFunction& key) {
    return publicKeyMessage(key.GetModulus(), key.GetPublicExponent());
}

// Each row is fed no more than wanted() asks for, so the count taken shows where the machine
// stopped. The header is digits closed by a NUL: "1025" is refused at its fourth digit, before the
// NUL, because the number is already past 1,024.
TEST(ServerHandshake, RefusesAtTheByteThatShowsThePeerUnusableAndSendsNothingMore) {
    const CryptoPP::InvertibleRSAFunction own = freshKeyPair(1024);
    const CryptoPP::RSAFunction ownPublic(own);
    const CryptoPP::RSAFunction peer(freshKeyPair(1024));
    const std::string ownFrame = securesocket::publicKeyFrame(ownPublic);
    // Built from a count and a character, since a string made from the literal "\0" would be
    // empty.
    const std::string nul(1, '\0');
    const std::vector<Refusal> cases = {
        {"header starting with a letter", [](auto&) { return std::string("x1234"); }, 1},
        {"empty header", [&](auto&) { return nul + "1"; }, 1},
        {"header past 1,024", [&](auto&) { return "1025" + nul + "k"; }, 4},
        {"eleven characters", [](auto&) { return std::string(12, '0'); }, 11},
        {"empty key text", [&](auto&) { return "0" + nul + "more"; }, 2},
        {"text without a number", [&](auto&) { return "5" + nul + "hello" + "more"; }, 7},
        {"even modulus",
         [&](auto& key) { return plainFrame(publicKeyMessage(key.GetModulus() + 1, 17)) + "m"; }, 0},
        {"2048-bit key",
         [&](auto&) { return plainFrame(publicKeyMessage(freshKeyPair(2048).GetModulus(), 17)) + "m"; }, 0},
    };
    for (const Refusal& refusal : cases) {
        SCOPED_TRACE(refusal.name);
        CryptoPP::AutoSeededRandomPool rng;
        ServerHandshake handshake(ownFrame, rng);
        const std::string bytes = refusal.bytes(peer);
        std::size_t taken = 0;
        while (taken < bytes.size() && handshake.need() == Need::bytes && handshake.wanted() > 0) {
            const std::size_t now = std::min(handshake.wanted(), bytes.size() - taken);
            handshake.feed(bytes.data() + taken, now);
            taken += now;
        }
        // A row whose text arrived whole may stop here without being refused yet. The result of
        // the work must then bring the refusal, as need() is checked right after it.
        if (handshake.need() == Need::peerKeyWork) {
            EXPECT_EQ(handshake.wanted(), 0u) << "bytes taken while the peer's key is being read";
            doPeerKeyWork(handshake, rng);
        }
        EXPECT_EQ(handshake.need(), Need::refused);
        EXPECT_EQ(handshake.wanted(), 0u);
        EXPECT_TRUE(handshake.pending().empty()) << "bytes queued for a refused peer";
        // The two key rows end in an extra "m" that must stay untaken, hence size minus 1.
        const std::size_t expected = refusal.takenAtRefusal ? refusal.takenAtRefusal : bytes.size() - 1;
        EXPECT_EQ(taken, expected);
    }
}

// Fed the peer's whole public-key message, the machine waits, reading
// nothing, for its peer-key work; then the caller decides at the check.
struct KeyCheck {
    const char* name;
    bool workGivesBlock;  // as when the wrap fails
    bool refuseAtCheck;   // as the allow-list does
    // What need() says right after the decision; bytes means the machine goes on to wait for the
    // peer's block.
    Need outcome;
};

// The peer key is usable in all three rows, so a refusal can come only from the caller's check or
// from the missing block.
TEST(ServerHandshake, TheOwnBlockGoesOutOnlyForAPeerKeyThatPassesItsCheckAndGaveOne) {
    const CryptoPP::RSAFunction ownPublic(freshKeyPair(1024));
    const CryptoPP::InvertibleRSAFunction peerPair = freshKeyPair(1024);
    const CryptoPP::RSAFunction peer(peerPair);
    const std::vector<KeyCheck> cases = {
        {"accepted", true, false, Need::bytes},
        {"refused at the check", true, true, Need::refused},
        {"no block from the work", false, false, Need::refused},
    };
    for (const KeyCheck& check : cases) {
        SCOPED_TRACE(check.name);
        CryptoPP::AutoSeededRandomPool rng;
        ServerHandshake handshake(securesocket::publicKeyFrame(ownPublic), rng);
        EXPECT_EQ(handshake.pending(), plainFrame(keyText(ownPublic)));
        // Empties the queue of the machine's own key frame, so whatever pending() shows later was
        // queued later.
        handshake.sent(handshake.pending().size());
        const std::string frame = plainFrame(keyText(peer));
        std::size_t taken = 0;
        while (handshake.need() == Need::bytes) {
            const std::size_t now = std::min(handshake.wanted(), frame.size() - taken);
            handshake.feed(frame.data() + taken, now);
            taken += now;
        }
        ASSERT_EQ(handshake.need(), Need::peerKeyWork);
        EXPECT_EQ(taken, frame.size());
        EXPECT_EQ(handshake.wanted(), 0u);
        EXPECT_EQ(handshake.peerKeyText(), keyText(peer));

        securesocket::PeerKeyWork work =
            securesocket::peerKeyWork(handshake.peerKeyText(), handshake.ownSessionKey(), rng);
        ASSERT_TRUE(work.key);
        // Kept before work is moved into the machine, to compare with what gets queued.
        const std::string block = work.block;
        // Only the block is cleared and the key stays, so the check is still reached and the
        // refusal has to follow from acceptPeerKey().
        if (!check.workGivesBlock) work.block.clear();
        handshake.takePeerKeyWork(std::move(work));
        ASSERT_EQ(handshake.need(), Need::peerKeyCheck);
        EXPECT_EQ(handshake.peerPublicKey().GetModulus(), peer.GetModulus());
        EXPECT_TRUE(handshake.pending().empty()) << "the block went out before the check";

        if (check.refuseAtCheck)
            handshake.refuse("not listed");
        else
            handshake.acceptPeerKey();
        EXPECT_EQ(handshake.need(), check.outcome);
        if (check.outcome == Need::refused) {
            EXPECT_TRUE(handshake.pending().empty());
            continue;
        }
        // The block queued is the work's, and the peer's private key finds
        // the connection's own key in it.
        EXPECT_EQ(handshake.pending(), block);
        const securesocket::wire::SessionKey own = securesocket::unwrapSessionKeyBlock(peerPair, rng, block);
        EXPECT_EQ(bytesOf(own.key), bytesOf(handshake.ownSessionKey().key));
        EXPECT_EQ(bytesOf(own.iv), bytesOf(handshake.ownSessionKey().iv));
        // Exactly one block is wanted next, so a read bounded by wanted() cannot run into the
        // frame after it.
        EXPECT_EQ(handshake.wanted(), securesocket::wire::kSessionKeyBlockSize);
    }
}

}  // namespace
