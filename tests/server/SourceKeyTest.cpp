// SPDX-License-Identifier: MIT
// The key the per-source bounds count by: an IPv4 address, or an IPv6
// network by its /64, with an IPv4-mapped address counted as the IPv4 one.
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>

#include "PeerAddress.h"
#include "SocketAddress.h"

namespace {

// Text that does not parse is recorded as a failure without ending the test, and the no-peer key
// is returned so that the empty optional is not dereferenced.
SourceKey keyOf(const std::string& address, int port = 40000) {
    const std::optional<securesocket::SocketAddress> peer =
        securesocket::SocketAddress::numeric(address, port);
    EXPECT_TRUE(peer) << address;
    return peer ? SourceKey(*peer) : SourceKey();
}

// The name becomes the last part of the test's name, so it must be unique in the list and hold no
// spaces or punctuation.
struct KeyCase {
    const char* name;
    const char* one;
    const char* other;
    bool sameSource;
};

class SourceKeyCases : public ::testing::TestWithParam<KeyCase> {};

TEST_P(SourceKeyCases, CountsOneSourcePerAddressOrSlash64) {
    const KeyCase& c = GetParam();
    // The two ports differ in every case, so a key that took in the port would fail the cases that
    // expect one source.
    const SourceKey one = keyOf(c.one, 40000);
    const SourceKey other = keyOf(c.other, 50000);
    EXPECT_EQ(one == other, c.sameSource);
    EXPECT_EQ(one != other, !c.sameSource);
    // Equal keys must hash alike for an unordered_map to find them; unequal ones may collide, so
    // nothing is asked of their hashes.
    if (c.sameSource) {
        EXPECT_EQ(std::hash<SourceKey>{}(one), std::hash<SourceKey>{}(other));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, SourceKeyCases,
    ::testing::Values(
        KeyCase{"OneIPv4AddressFromTwoPorts", "192.0.2.7", "192.0.2.7", true},
        KeyCase{"NeighbouringIPv4Addresses", "192.0.2.7", "192.0.2.8", false},
        KeyCase{"TwoAddressesInOneSlash64", "2001:db8:1:2::1", "2001:db8:1:2:ffff:eeee:dddd:cccc", true},
        KeyCase{"TheSameSlash64SpelledTwoWays", "2001:db8:1:2::1", "2001:0DB8:0001:0002:0:0:0:1", true},
        KeyCase{"NeighbouringSlash64s", "2001:db8:1:2::1", "2001:db8:1:3::1", false},
        KeyCase{"SlashesThatDifferInTheirFirstByte", "2001:db8:1:2::1", "3001:db8:1:2::1", false},
        KeyCase{"AMappedAddressAndItsIPv4", "::ffff:192.0.2.7", "192.0.2.7", true},
        KeyCase{"AMappedAddressAndAnotherIPv4", "::ffff:192.0.2.7", "192.0.2.8", false},
        KeyCase{"AnIPv4AndTheIPv6WithTheSameFirstBytes", "192.0.2.7", "c000:207::", false},
        KeyCase{"IPv6LoopbackAndIPv4Loopback", "::1", "127.0.0.1", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SourceKey, NoPeerIsOneKeyOfItsOwn) {
    EXPECT_EQ(SourceKey(), SourceKey());
    EXPECT_EQ(SourceKey(securesocket::SocketAddress()), SourceKey());
    // These addresses are all zero bytes, so zeros alone cannot stand for having no peer.
    EXPECT_NE(keyOf("0.0.0.0"), SourceKey()) << "the any address is still an address";
    EXPECT_NE(keyOf("::"), SourceKey());
}

TEST(SourceKey, CountsInAMapAsOneEntryPerSource) {
    std::unordered_map<SourceKey, int> counts;
    for (const char* address : {"2001:db8::1", "2001:db8::2", "::ffff:10.0.0.1", "10.0.0.1", "10.0.0.2"})
        ++counts[keyOf(address)];
    // Checked before the lookups below, since operator[] adds an entry for a key it does not find.
    // The five addresses make three keys: 2 + 2 + 1.
    EXPECT_EQ(counts.size(), 3u);
    // This address was not counted itself; it finds the two from its /64.
    EXPECT_EQ(counts[keyOf("2001:db8::99")], 2);
    EXPECT_EQ(counts[keyOf("10.0.0.1")], 2);
}

}  // namespace
