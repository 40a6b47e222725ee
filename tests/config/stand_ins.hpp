// Stand-ins for what the parse asks other subsystems to build (groups, the default provider, the
// GLOBAL selector, geo matchers, fake-IP pools), so that the parse's own checks can be tested
// alone. Each test fixture installs them and restores an empty table afterwards.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/reject.hpp"
#include "config/builders.hpp"

namespace ferrox::config::testing {

// A matcher that only remembers what it was built from.
struct LabelledMatcher final : constant::DomainMatcher, constant::IpMatcher {
  LabelledMatcher(std::string k, std::string n, std::string l) : kind(std::move(k)), name(std::move(n)), label(std::move(l)) {}
  bool MatchDomain(std::string_view) const override { return false; }
  bool MatchIp(const common::net::IPAddr&) const override { return false; }
  std::string kind, name, label;
};

struct Recorded {
  std::vector<std::string> default_members;  // names handed to the default provider
  int restores = 0;                          // temporary general settings restored
  std::vector<std::string> applied_ua;       // user agents applied during parses
};

inline Recorded& Record() {
  static Recorded r;
  return r;
}

inline Builders StandIns() {
  Builders b;
  b.ProxyGroup = [](const Value& mapping, const ProxyMap&, ProviderMap&, const std::vector<std::string>&,
                    const std::vector<std::string>&) -> Result<constant::ProxyAdapterPtr> {
    std::string name = mapping.Find("name")->AsString();
    if (const Value* fail = mapping.Find("fail"); fail != nullptr) return Error::New(fail->AsString());
    return constant::ProxyAdapterPtr(adapter::outbound::NewRejectWithOption({.Basic = {}, .Name = name}));
  };
  b.DefaultProvider = [](const std::vector<constant::ProxyPtr>& proxies) {
    Record().default_members.clear();
    for (const auto& p : proxies) Record().default_members.push_back(p->Name());
    return constant::provider::ProxyProviderPtr();
  };
  b.GlobalSelector = [](const constant::provider::ProxyProviderPtr&) -> Result<constant::ProxyAdapterPtr> {
    return constant::ProxyAdapterPtr(adapter::outbound::NewRejectWithOption({.Basic = {}, .Name = "GLOBAL"}));
  };
  b.GeoSite = [](const std::string& name, const std::string& label) -> Result<DomainMatcherPtr> {
    return std::make_shared<LabelledMatcher>("geosite", name, label);
  };
  b.GeoIP = [](const std::string& code, const std::string& label, bool, bool) -> Result<IpMatcherPtr> {
    return std::make_shared<LabelledMatcher>("geoip", code, label);
  };
  b.FakeIPPool = [](const Prefix&, int, bool) -> Result<FakeIPPoolPtr> { return FakeIPPoolPtr(); };
  b.TemporaryUpdateGeneral = [](const General& g) {
    Record().applied_ua.push_back(g.Settings.global_ua);
    return [] { ++Record().restores; };
  };
  return b;
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Record() = {};
    InstallBuilders(StandIns());
  }
  void TearDown() override { InstallBuilders({}); }
};

}  // namespace ferrox::config::testing
