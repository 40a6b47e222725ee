// RULE-SET through the provider registry: the provider's answer with the rule's target, the
// source-side exchange undone afterwards, and resolution withheld where the parameters say.
#include <gtest/gtest.h>

#include "rule_support.hpp"
#include "constant/provider/interface.hpp"
#include "rules/rule_set.hpp"

namespace ferrox::rules {
namespace {

using constant::Metadata;
using namespace constant::provider;

// A provider that matches the destination address 10.0.0.1 and records what it was handed.
class FakeProvider final : public RuleProvider {
 public:
  Task<Error> Initial() override { co_return Error{}; }
  std::string Name() const override { return "p"; }
  ProviderType Type() const override { return ProviderType::kRule; }
  Task<Error> Update() override { co_return Error{}; }
  constant::provider::VehicleType VehicleType() const override { return constant::provider::VehicleType::kInline; }
  RuleBehavior Behavior() const override { return RuleBehavior::kIPCIDR; }
  int Count() const override { return 1; }
  const void* Strategy() const override { return this; }
  Task<bool> Match(Metadata& m, const constant::RuleMatchHelper& helper) override {
    got_resolve = static_cast<bool>(helper.ResolveIP);
    got_find_process = static_cast<bool>(helper.FindProcess);
    seen_dst = m.DstIP.String();
    co_return m.DstIP == common::net::IPAddr::V4(10, 0, 0, 1);
  }

  // Each Match overwrites these, so they describe the latest call only and must be read before the
  // next case runs.
  bool got_resolve = false;
  bool got_find_process = false;
  std::string seen_dst;
};

class FakeRegistry final : public Tunnel {
 public:
  std::map<std::string, ProxyProviderPtr> Providers() const override { return {}; }
  std::map<std::string, RuleProviderPtr> RuleProviders() const override { return providers; }
  // It has to return a reference and the fake owns no callback object, so a call here ends the
  // test process at once.
  common::utils::Callback<RuleProviderPtr>& RuleUpdateCallback() override { std::abort(); }

  std::map<std::string, RuleProviderPtr> providers;
};

class RuleSetTest : public ::testing::Test {
 protected:
  // The registry is handed over as a bare pointer to a fixture member. TearDown therefore sets it
  // back to null before the fixture, and registry_ with it, is destroyed.
  void SetUp() override {
    registry_.providers["p"] = provider_;
    SetProviderRegistry(&registry_);
  }
  void TearDown() override { SetProviderRegistry(nullptr); }

  std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();
  FakeRegistry registry_;
  // Both callbacks do nothing but are non-empty, so an empty ResolveIP seen by the provider means
  // the rule removed it.
  constant::RuleMatchHelper helper_{[]() -> Task<void> { co_return; }, []() -> Task<void> { co_return; }};
};

TEST_F(RuleSetTest, ParametersDecideTheSideAndResolution) {
  struct Case {
    std::string line;
    bool matched;
    bool resolve_passed;
  };
  const Case cases[] = {
      {"RULE-SET,p,Proxy", false, true},
      {"RULE-SET,p,Proxy,no-resolve", false, false},
      {"RULE-SET,p,Proxy,NO-RESOLVE", false, true},  // parameters are case-sensitive
      {"RULE-SET,p,Proxy,src", true, false},
      {"RULE-SET,p,Proxy,other,src", true, false},
  };
  for (const Case& c : cases) {
    Metadata m;
    m.SrcIP = common::net::IPAddr::V4(10, 0, 0, 1);
    m.SrcPort = 50000;
    m.DstIP = common::net::IPAddr::V4(1, 1, 1, 1);
    m.DstPort = 443;
    auto rule = testing::ParseLine(c.line);
    ASSERT_TRUE(rule) << c.line;
    const auto got = testing::MatchOnce(**rule, m, helper_);
    EXPECT_EQ(got.matched, c.matched) << c.line;
    if (c.matched) {
      EXPECT_EQ(got.adapter, "Proxy");
    }
    EXPECT_EQ(provider_->got_resolve, c.resolve_passed) << c.line;
    EXPECT_TRUE(provider_->got_find_process) << c.line;
    // Whatever the side, the record is as it was afterwards.
    EXPECT_EQ(m.SrcIP.String(), "10.0.0.1") << c.line;
    EXPECT_EQ(m.SrcPort, 50000) << c.line;
    EXPECT_EQ(m.DstIP.String(), "1.1.1.1") << c.line;
    EXPECT_EQ(m.DstPort, 443) << c.line;
  }
}

// The fixture still holds the provider after the registry is cleared, so the second miss comes
// from the lookup and not from a destroyed object. It also shows that an earlier hit does not keep
// the provider attached to the rule.
TEST_F(RuleSetTest, DroppedProviderNeverMatches) {
  auto rule = testing::ParseLine("RULE-SET,p,Proxy,src");
  ASSERT_TRUE(rule);
  Metadata m;
  m.SrcIP = common::net::IPAddr::V4(10, 0, 0, 1);
  EXPECT_TRUE(testing::MatchOnce(**rule, m).matched);
  registry_.providers.clear();
  EXPECT_FALSE(testing::MatchOnce(**rule, m).matched);
}

}  // namespace
}  // namespace ferrox::rules
