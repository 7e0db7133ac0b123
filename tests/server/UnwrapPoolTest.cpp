// SPDX-License-Identifier: MIT
// The unwrap threads: every block handed in comes back once under its own
// ticket, unwrapped or refused, and the descriptor says when results wait.
#include <cryptopp/osrng.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>

#include "ServerHandshake.h"
#include "UnwrapPool.h"

namespace {

bool readableWithin(int fd, std::chrono::milliseconds limit) {
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, static_cast<int>(limit.count())) == 1;
}

TEST(UnwrapPool, EveryBlockComesBackOnceUnderItsTicketUnwrappedOrRefused) {
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::InvertibleRSAFunction privateKey;
    privateKey.Initialize(rng, 1024, 17);
    const CryptoPP::RSAFunction publicKey(privateKey);
    UnwrapPool pool(privateKey, 3);
    EXPECT_FALSE(readableWithin(pool.readyDescriptor(), std::chrono::milliseconds(0)));

    // Even tickets carry a good block, each with its own key; odd ones a
    // block that does not unwrap.
    std::map<std::uint64_t, securesocket::wire::SessionKey> sent;
    const int blocks = 40;
    for (std::uint64_t ticket = 1; ticket <= blocks; ++ticket) {
        securesocket::wire::SessionKey key{};
        rng.GenerateBlock(key.key, sizeof key.key);
        rng.GenerateBlock(key.iv, sizeof key.iv);
        std::string block = securesocket::wrapSessionKey(publicKey, rng, key.key, key.iv);
        if (ticket % 2 == 1) block[5] = static_cast<char>(block[5] ^ 0x40);
        sent[ticket] = key;
        pool.submit(ticket, block);
    }

    std::map<std::uint64_t, int> seen;
    int received = 0;
    while (received < blocks && readableWithin(pool.readyDescriptor(), std::chrono::seconds(30))) {
        for (const UnwrapPool::Result& result : pool.takeResults()) {
            ++received;
            ++seen[result.ticket];
            const bool good = result.ticket % 2 == 0;
            ASSERT_EQ(result.key.has_value(), good) << "ticket " << result.ticket;
            if (good) {
                EXPECT_EQ(std::memcmp(result.key->key, sent[result.ticket].key, sizeof result.key->key), 0);
                EXPECT_EQ(std::memcmp(result.key->iv, sent[result.ticket].iv, sizeof result.key->iv), 0);
            }
        }
    }
    EXPECT_EQ(received, blocks);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(blocks));
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](const auto& entry) { return entry.second == 1; }));
    // Nothing is left once every result is taken.
    pool.takeResults();
    EXPECT_FALSE(readableWithin(pool.readyDescriptor(), std::chrono::milliseconds(50)));
}

}  // namespace
