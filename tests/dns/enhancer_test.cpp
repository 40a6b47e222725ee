#include "dns/enhancer.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"

namespace ferrox::dns::enhancer_test {
namespace {

using component::fakeip::Pool;
using component::fakeip::PoolPtr;
IPAddr A(std::string_view s) { return *IPAddr::Parse(s); }
PoolPtr MakePool(std::string_view range) { return *Pool::NewMemory(*common::net::Prefix::Parse(range), 1000); }

TEST(Enhancer, NormalModeKnowsNothing) {
  auto e = NewEnhancer(true, DNSMode::kNormal, MakePool("198.18.0.1/16"), nullptr, nullptr, 5, true);
  EXPECT_FALSE(e->IsFakeIP(A("198.18.0.4")));
  EXPECT_FALSE(e->MappingEnabled());
  EXPECT_FALSE(e->FindHostByIP(A("198.18.0.4")).second);
  EXPECT_EQ(e->Mapping(), nullptr);
  EXPECT_EQ(e->FakeIPTTL(), 0);
}

TEST(Enhancer, FakeRangeTests) {
  auto e = NewEnhancer(true, DNSMode::kFakeIP, MakePool("198.18.0.1/16"), MakePool("fd00::/120"), nullptr, 0, false);
  EXPECT_EQ(e->FakeIPTTL(), 1);
  EXPECT_TRUE(e->MappingEnabled());
  struct Case {
    const char* ip;
    bool fake, broadcast;
  } cases[] = {
      {"198.18.0.1", false, false},   {"198.18.255.255", false, true}, {"198.18.0.2", true, false},
      {"198.18.0.4", true, false},    {"198.19.0.4", false, false},    {"fd00::5", true, false},
      {"fd00::ff", false, true},      {"fd01::5", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(e->IsFakeIP(A(c.ip)), c.fake) << c.ip;
    EXPECT_EQ(e->IsFakeBroadcastIP(A(c.ip)), c.broadcast) << c.ip;
  }
  IPAddr ip = e->FakePool()->Lookup("example.com");
  EXPECT_EQ(e->FindHostByIP(ip), std::make_pair(std::string("example.com"), true));
  ASSERT_TRUE(e->FlushFakeIP().ok());
  EXPECT_FALSE(e->FindHostByIP(ip).second);
}

TEST(Enhancer, IPv6PoolNeedsTheSwitch) {
  auto e = NewEnhancer(false, DNSMode::kFakeIP, MakePool("198.18.0.1/16"), MakePool("fd00::/120"), nullptr, 1, false);
  EXPECT_EQ(e->FakePool6(), nullptr);
  EXPECT_FALSE(e->IsFakeIP(A("fd00::5")));
  auto redir = NewEnhancer(true, DNSMode::kMapping, nullptr, nullptr, nullptr, -3, false);
  EXPECT_TRUE(redir->MappingEnabled());
  EXPECT_FALSE(redir->IsFakeIP(A("198.18.0.4")));
  EXPECT_EQ(redir->FakeIPTTL(), 1);
}

TEST(Enhancer, MappingKeepsExpiredEntriesUntilEvicted) {
  ScopedManualClock clock;
  auto e = NewEnhancer(true, DNSMode::kMapping, nullptr, nullptr, nullptr, 1, false);
  e->Mapping()->SetWithExpire(A("93.184.216.34"), "example.com", clock->Now().Add(std::chrono::seconds(1)));
  clock->Advance(std::chrono::seconds(2));
  EXPECT_EQ(e->FindHostByIP(A("93.184.216.34")).first, "example.com");
  for (uint32_t i = 0; i < kMappingCacheSize; ++i) {
    e->Mapping()->SetWithExpire(IPAddr::V4({10, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)}), "n",
                                clock->Now());
  }
  EXPECT_FALSE(e->FindHostByIP(A("93.184.216.34")).second);
}

TEST(Enhancer, PatchFromKeepsNamesAcrossAnApply) {
  auto old_e = NewEnhancer(true, DNSMode::kFakeIP, MakePool("198.18.0.1/16"), nullptr, nullptr, 1, false);
  IPAddr before = old_e->FakePool()->Lookup("kept.example");
  old_e->Mapping()->Set(A("1.2.3.4"), "real.example");
  // The new configuration changed the range: the old name keeps its old address.
  auto new_e = NewEnhancer(true, DNSMode::kFakeIP, MakePool("10.0.0.0/16"), nullptr, nullptr, 1, false);
  new_e->PatchFrom(*old_e);
  EXPECT_EQ(new_e->FakePool()->Lookup("kept.example"), before);
  EXPECT_EQ(new_e->FakePool()->Lookup("new.example"), A("10.0.0.4"));
  EXPECT_EQ(new_e->FindHostByIP(A("1.2.3.4")).first, "real.example");
}

}  // namespace
}  // namespace ferrox::dns::enhancer_test
