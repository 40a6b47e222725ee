/*
 * Checks interface lookup, local-address tests, address picking and the enumeration cache against
 * a made-up interface list, and finally against the running system. The fixture installs an
 * enumerator that builds the list afresh on each call, counts the call and fails on demand. Tests
 * read that counter to tell a cached answer from a new enumeration, and FlushCache forces the
 * latter.
 */
#include "component/iface/iface.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"

namespace ferrox::component::iface {
namespace {

IPAddr IP(std::string_view s) { return *IPAddr::TryParse(s); }
// The address family sets the mask size, 4 or 16 bytes, so bits must not exceed 32 or 128. Bits
// are set from the top of each byte: 16 bits on IPv4 give 255, 255, 0, 0.
RawAddress Masked(std::string_view ip, int bits) {
  IPAddr a = IP(ip);
  std::vector<uint8_t> mask(a.Is4() ? 4 : 16, 0);
  for (int i = 0; i < bits; ++i) mask[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return RawAddress{a, mask};
}

class IfaceTable : public ::testing::Test {
 protected:
  void SetUp() override {
    SetEnumeratorForTest([this]() -> Result<std::vector<RawInterface>> {
      ++enumerations;
      if (fail) return Error::New("enumeration failed");
      std::vector<RawInterface> out;
      out.push_back({1, 65536, "lo", {}, kFlagUp, std::vector<RawAddress>{Masked("127.0.0.1", 8)}});
      out.push_back({2, 1500, "eth0", {2, 0, 0, 0, 0, 1}, kFlagUp,
                     std::vector<RawAddress>{Masked("10.0.0.5", 8), Masked("192.168.1.5", 24),
                                             Masked("fe80::1", 64), Masked("2001:db8::5", 64),
                                             RawAddress{IP("::ffff:203.0.113.3"), std::nullopt}}});
      out.push_back({3, 1500, "down0", {}, 0, std::vector<RawAddress>{Masked("172.16.0.1", 16),
                                             // a mask that is not contiguous counts as length 0
                                             RawAddress{IP("198.51.100.1"), std::vector<uint8_t>{255, 0, 255, 0}}}});
      out.push_back({4, 1500, "ll0", {}, kFlagUp, std::vector<RawAddress>{Masked("169.254.1.1", 16)}});
      out.push_back({5, 1500, "broken0", {}, kFlagUp, Error::New("listing failed")});
      return out;
    });
  }
  // The enumerator captures this fixture, so it must be removed before the fixture is destroyed.
  void TearDown() override { SetEnumeratorForTest(nullptr); }

  int enumerations = 0;
  bool fail = false;
};

TEST_F(IfaceTable, LooksUpByNameAndAddress) {
  auto eth = ResolveInterface("eth0");
  ASSERT_TRUE(eth);
  EXPECT_EQ((*eth)->Index, 2);
  EXPECT_EQ((*eth)->Addresses.size(), 5u);
  EXPECT_EQ((*ResolveInterface("down0"))->Addresses[1].String(), "198.51.100.1/0");
  EXPECT_EQ((*eth)->Addresses[4].String(), "203.0.113.3/32");
  EXPECT_EQ(ResolveInterface("ETH0").error().Message(), "interface not found");
  EXPECT_FALSE(ResolveInterface("broken0"));
  EXPECT_TRUE(ResolveInterface("down0")) << "down interfaces are found by name";
  EXPECT_FALSE(*IsLocalIp(IP("172.16.0.1")));
  EXPECT_FALSE(ResolveInterfaceByAddr(IP("172.16.0.9")));
  EXPECT_EQ((*ResolveInterfaceByAddr(IP("192.168.1.77")))->Name, "eth0");
  EXPECT_EQ((*ResolveInterfaceByAddr(IP("127.0.0.1")))->Name, "lo");
  EXPECT_TRUE(*IsLocalIp(IP("192.168.1.5")));
  EXPECT_FALSE(*IsLocalIp(IP("::ffff:192.168.1.5"))) << "exact comparison";
  // Five interfaces are enumerated, but broken0 is dropped because its address listing failed.
  EXPECT_EQ(Interfaces().value()->size(), 4u);
}

TEST_F(IfaceTable, PicksAnAddressForADestination) {
  auto eth = *ResolveInterface("eth0");
  EXPECT_EQ(eth->PickIPv4Addr(IP("192.168.1.9"))->String(), "192.168.1.5/24");
  // Neither eth0 prefix contains this destination, so the first IPv4 address is the fallback.
  EXPECT_EQ(eth->PickIPv4Addr(IP("198.51.100.7"))->String(), "10.0.0.5/8");
  // Without a destination the link-local fe80::1 is passed over, although it is listed first.
  EXPECT_EQ(eth->PickIPv6Addr(IPAddr())->String(), "2001:db8::5/64");
  EXPECT_EQ(eth->PickIPv6Addr(IP("fe80::2"))->String(), "fe80::1/64");
  auto ll = *ResolveInterface("ll0");
  // A link-local address is no fallback; it is picked only for a destination inside its prefix, as
  // the next check shows.
  EXPECT_EQ(ll->PickIPv4Addr(IPAddr()).error().Message(), "addr not found");
  EXPECT_EQ(ll->PickIPv4Addr(IP("169.254.7.7"))->String(), "169.254.1.1/16");
  EXPECT_FALSE(ll->PickIPv6Addr(IPAddr()));
}

TEST_F(IfaceTable, EnumeratesAtMostEveryTwentySeconds) {
  ScopedManualClock clock;
  FlushCache();
  fail = true;
  EXPECT_EQ(ResolveInterface("eth0").error().Message(), "enumeration failed");
  fail = false;
  clock->Advance(5s);
  EXPECT_FALSE(ResolveInterface("eth0")) << "a failure is kept for 20 s";
  EXPECT_EQ(enumerations, 1);
  // 5 s + 16 s puts the clock 21 s past the failed enumeration, just beyond the 20 s limit.
  clock->Advance(16s);
  EXPECT_TRUE(ResolveInterface("eth0"));
  EXPECT_EQ(enumerations, 2);
  clock->Advance(5s);
  EXPECT_TRUE(ResolveInterface("lo"));
  EXPECT_EQ(enumerations, 2);
  FlushCache();
  EXPECT_TRUE(ResolveInterface("lo"));
  EXPECT_EQ(enumerations, 3);
}

TEST(IfaceSystem, LoopbackIsEnumerated) {
  FlushCache();
  auto lo = ResolveInterface("lo");
  ASSERT_TRUE(lo) << lo.error().Message();
  EXPECT_GT((*lo)->Index, 0);
  EXPECT_GT((*lo)->MTU, 0);
  EXPECT_TRUE(*IsLocalIp(IP("127.0.0.1")));
  EXPECT_EQ((*lo)->PickIPv4Addr(IPAddr())->String(), "127.0.0.1/8");
}

}  // namespace
}  // namespace ferrox::component::iface
