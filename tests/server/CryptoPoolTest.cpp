// SPDX-License-Identifier: MIT
// The crypto threads: every job handed in comes back once under its own
// ticket, of its own kind, done or refused, and the pool's notice says when
// results wait; a random source that cannot be seeded fails the start, not
// the process.
#include <cryptopp/osrng.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>

#include "CryptoPool.h"
#include "ServerHandshake.h"
#include "TCPSocket.h"

namespace {

namespace wire = securesocket::wire;

// The pool's notices, as a loop would take them: each wait takes those that
// came since the last.
class Notices {
public:
    std::function<void()> notice() {
        return [this] {
            std::lock_guard<std::mutex> guard(lock);
            ++count;
            came.notify_all();
        };
    }
    bool cameWithin(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> guard(lock);
        const bool any = came.wait_for(guard, limit, [this] { return count > 0; });
        count = 0;
        return any;
    }

private:
    std::mutex lock;
    std::condition_variable came;
    int count = 0;
};

std::string bytesOf(const unsigned char* data) {
    return std::string(reinterpret_cast<const char*>(data), wire::kSessionKeySize);
}

wire::SessionKey freshSessionKey(CryptoPP::RandomNumberGenerator& rng) {
    wire::SessionKey key{};
    rng.GenerateBlock(key.key, sizeof key.key);
    rng.GenerateBlock(key.iv, sizeof key.iv);
    return key;
}

CryptoPP::InvertibleRSAFunction keyPair(CryptoPP::RandomNumberGenerator& rng) {
    CryptoPP::InvertibleRSAFunction pair;
    pair.Initialize(rng, 1024, 17);
    return pair;
}

// Tickets by their number modulo 4: a good block, a block that does not
// unwrap, a peer's good key text, a text that is no key.
enum Kind { goodBlock, badBlock, goodText, badText };

TEST(CryptoPool, EveryJobComesBackOnceUnderItsTicketDoneOrRefused) {
    CryptoPP::AutoSeededRandomPool rng;
    const CryptoPP::InvertibleRSAFunction privateKey = keyPair(rng);
    const CryptoPP::RSAFunction publicKey(privateKey);
    const CryptoPP::InvertibleRSAFunction peerPair = keyPair(rng);
    const std::string peerText = wire::publicKeyText(CryptoPP::RSAFunction(peerPair));
    Notices notices;
    CryptoPool pool(privateKey, 3, notices.notice());
    EXPECT_FALSE(notices.cameWithin(std::chrono::milliseconds(0)));

    std::map<std::uint64_t, wire::SessionKey> sent;
    const int jobs = 40;
    for (std::uint64_t ticket = 1; ticket <= jobs; ++ticket) {
        const wire::SessionKey key = freshSessionKey(rng);
        sent[ticket] = key;
        switch (ticket % 4) {
            case goodBlock:
            case badBlock: {
                std::string block = securesocket::wrapSessionKey(publicKey, rng, key.key, key.iv);
                if (ticket % 4 == badBlock) block[5] = static_cast<char>(block[5] ^ 0x40);
                pool.unwrap(ticket, block);
                break;
            }
            case goodText:
                pool.readPeerKey(ticket, peerText, key);
                break;
            case badText:
                pool.readPeerKey(ticket, "not a key", key);
                break;
        }
    }

    std::map<std::uint64_t, int> seen;
    int received = 0;
    while (received < jobs && notices.cameWithin(std::chrono::seconds(30))) {
        for (const CryptoPool::Result& result : pool.takeResults()) {
            SCOPED_TRACE("ticket " + std::to_string(result.ticket));
            ++received;
            ++seen[result.ticket];
            const Kind kind = static_cast<Kind>(result.ticket % 4);
            const wire::SessionKey& key = sent[result.ticket];
            if (kind == goodBlock || kind == badBlock) {
                const auto* unwrapped = std::get_if<CryptoPool::Unwrapped>(&result.outcome);
                ASSERT_NE(unwrapped, nullptr);
                ASSERT_EQ(unwrapped->key.has_value(), kind == goodBlock);
                if (kind == badBlock) continue;
                EXPECT_EQ(bytesOf(unwrapped->key->key), bytesOf(key.key));
                EXPECT_EQ(bytesOf(unwrapped->key->iv), bytesOf(key.iv));
                continue;
            }
            const auto* work = std::get_if<securesocket::PeerKeyWork>(&result.outcome);
            ASSERT_NE(work, nullptr);
            ASSERT_EQ(work->key.has_value(), kind == goodText);
            if (kind == badText) {
                EXPECT_TRUE(work->block.empty());
                continue;
            }
            EXPECT_EQ(work->key->GetModulus(), peerPair.GetModulus());
            // The block is the job's own key wrapped for the peer.
            const wire::SessionKey wrapped = securesocket::unwrapSessionKeyBlock(peerPair, rng, work->block);
            EXPECT_EQ(bytesOf(wrapped.key), bytesOf(key.key));
            EXPECT_EQ(bytesOf(wrapped.iv), bytesOf(key.iv));
        }
    }
    EXPECT_EQ(received, jobs);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(jobs));
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](const auto& entry) { return entry.second == 1; }));
    // Nothing is left once every result is taken, and no notice comes for it.
    EXPECT_TRUE(pool.takeResults().empty());
    EXPECT_FALSE(notices.cameWithin(std::chrono::milliseconds(50)));
}

// No descriptor left: the first thread's random source finds none for the
// system's source.
void leaveNoDescriptor() {
    const int lowestFree = ::dup(0);
    if (lowestFree < 0) std::_Exit(2);
    ::close(lowestFree);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(lowestFree);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(2);
}

TEST(CryptoPoolDeathTest, ARandomSourceThatCannotBeSeededFailsTheStartAsAnError) {
    CryptoPP::AutoSeededRandomPool rng;
    const CryptoPP::InvertibleRSAFunction privateKey = keyPair(rng);
    EXPECT_EXIT(
        {
            // A sanitizer's first type check of a random source takes
            // descriptors of its own: it is done before they run out.
            { const CryptoPP::AutoSeededRandomPool first; }
            leaveNoDescriptor();
            try {
                CryptoPool pool(privateKey, 2, [] {});
            } catch (const SocketException&) {
                std::_Exit(0);
            }
            std::_Exit(1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
