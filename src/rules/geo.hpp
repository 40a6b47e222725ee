// Rules on geo data: GEOIP and SRC-GEOIP (the country of an address, from the GeoIP list file in
// geodata mode or the country database otherwise; "lan" is a fixed test needing no data) and
// GEOSITE (a host name against a GeoSite list). Both also serve as stand-alone matchers, and a
// GEOIP record wrapped as DnsFallbackFilter answers whether a resolved address calls for fallback.
#pragma once

#include <functional>
#include <string>

#include "base/result.hpp"
#include "base/task.hpp"
#include "common/net/netip.hpp"
#include "component/geodata/router/condition.hpp"
#include "rules/base.hpp"

namespace ferrox::rules {

namespace detail {
// Runs a geo data initialisation to its end from the (synchronous) rule parser, on a private
// event loop of the calling thread. Call it from the configuration's parsing thread, never from
// inside a task.
Error RunGeoInit(const std::function<Task<Error>()>& init);
}  // namespace detail

// Private, unspecified, loopback, multicast or link-local (IPv4-mapped addresses judged by their
// IPv4 part but for the unspecified test); else the DNS enhancer's fake broadcast test.
bool IsLan(const common::net::IPAddr& ip);

class GEOIP final : public constant::RuleGroup, public constant::IpMatcher {
 public:
  // Lower-cases the country; for any country but "lan" makes sure the country data is present
  // ("can't initial GeoIP: %s"), and in geodata mode loads its matcher ("[GeoIP] %w").
  static Result<std::shared_ptr<GEOIP>> New(std::string_view country, std::string adapter, bool is_src,
                                            bool no_resolve);

  std::string Adapter() const override { return adapter_; }
  Task<RuleMatch> Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return country_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override {
    return is_src_ ? constant::RuleType::kSrcGeoIP : constant::RuleType::kGeoIP;
  }
  int GetRecodeSize() const override;
  // The stand-alone test (nothing cached).
  bool MatchIp(const common::net::IPAddr& ip) const override;
  // The geo data matcher for the country; "not geodata mode" outside geodata mode.
  Result<component::geodata::router::IPMatcherPtr> GetIPMatcher() const;
  const std::string& Country() const { return country_; }

 private:
  GEOIP(std::string country, std::string adapter, bool is_src, bool no_resolve)
      : country_(std::move(country)), adapter_(std::move(adapter)), is_src_(is_src), no_resolve_(no_resolve) {}
  std::string country_;
  std::string adapter_;
  bool is_src_;
  bool no_resolve_;
};

// The DNS fallback filter: true when an answer address should make the resolver fall back.
class DnsFallbackFilter final : public constant::IpMatcher {
 public:
  explicit DnsFallbackFilter(std::shared_ptr<GEOIP> geoip) : geoip_(std::move(geoip)) {}
  bool MatchIp(const common::net::IPAddr& ip) const override;
  const std::shared_ptr<GEOIP>& Rule() const { return geoip_; }

 private:
  std::shared_ptr<GEOIP> geoip_;
};

class GEOSITE final : public constant::RuleGroup, public constant::DomainMatcher {
 public:
  // Makes sure the GeoSite list is present ("can't initial GeoSite: %s") and loads the matcher
  // ("load GeoSite data error, %w").
  static Result<std::shared_ptr<GEOSITE>> New(std::string_view country, std::string adapter);

  std::string Adapter() const override { return adapter_; }
  Task<RuleMatch> Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return country_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::kGeoSite; }
  int GetRecodeSize() const override;
  // The stand-alone test, against the matcher loaded with the rule.
  bool MatchDomain(std::string_view domain) const override;

 private:
  GEOSITE(std::string country, std::string adapter, component::geodata::router::DomainMatcherPtr matcher)
      : country_(std::move(country)), adapter_(std::move(adapter)), matcher_(std::move(matcher)) {}
  std::string country_;
  std::string adapter_;
  component::geodata::router::DomainMatcherPtr matcher_;
};

}  // namespace ferrox::rules
