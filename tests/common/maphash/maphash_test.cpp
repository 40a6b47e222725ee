/*
 * Checks the seeded hash on two sides: within one seed equal values must agree, while a change of
 * seed, or of one address part, must change the result.
 */
#include <gtest/gtest.h>

#include <set>

#include "common/maphash/maphash.hpp"

namespace ferrox::common::maphash {
namespace {

TEST(MapHash, SeededAndWellSpread) {
  // Zero is never a legal seed value; ASSERT stops the test at the first one drawn.
  for (int i = 0; i < 1000; ++i) ASSERT_NE(MakeSeed().value, 0u);
  const Seed a = MakeSeed();
  const Seed b = MakeSeed();
  ASSERT_NE(a, b);

  // Every length class of the byte hash: equal inputs agree, and the seed selects the function.
  for (size_t len : {0, 1, 3, 4, 8, 15, 16, 17, 48, 49, 100, 1000}) {
    const std::string s(len, 'x');
    EXPECT_EQ(Comparable(a, s), Comparable(a, std::string(len, 'x'))) << len;
    EXPECT_NE(Comparable(a, s), Comparable(b, s)) << len;
  }
  // The integer's width must not enter the hash: an int and an int64_t of 42 agree.
  EXPECT_EQ(Comparable(a, 42), Comparable(a, int64_t{42}));

  // Low and high bits both spread sequential keys.
  std::set<uint64_t> low;
  std::set<uint64_t> high;
  // 4096 keys over 256 values average 16 each, so a good hash leaves no value out.
  for (int i = 0; i < 4096; ++i) {
    const uint64_t h = Comparable(a, std::to_string(i));
    low.insert(h & 0xff);
    high.insert(h >> 56);
  }
  EXPECT_EQ(low.size(), 256u);
  EXPECT_EQ(high.size(), 256u);
}

TEST(MapHash, AddressesByAddressZoneAndPort) {
  const Seed s = MakeSeed();
  const net::AddrPort base{net::IPAddr::V4(10, 0, 0, 1), 53};
  EXPECT_EQ(Comparable(s, base), Comparable(s, net::AddrPort{net::IPAddr::V4(10, 0, 0, 1), 53}));
  EXPECT_NE(Comparable(s, base), Comparable(s, net::AddrPort{net::IPAddr::V4(10, 0, 0, 1), 54}));
  EXPECT_NE(Comparable(s, base), Comparable(s, net::AddrPort{net::IPAddr::V4(10, 0, 0, 2), 53}));
  // The bytes not listed start as zero, so this becomes fe80::1 and only the zone differs below.
  std::array<uint8_t, 16> ll{0xfe, 0x80};
  ll[15] = 1;
  EXPECT_NE(Comparable(s, net::IPAddr::V6(ll, "eth0")), Comparable(s, net::IPAddr::V6(ll, "eth1")));
}

}  // namespace
}  // namespace ferrox::common::maphash
