// What other subsystems build from sections of the file: the group and provider parsers, the
// listener parser, the geo matchers, the fake-IP pools and the executor's temporary applier of the
// general settings. The parse reaches them through this one table so that it does not depend on
// their packages; the program installs the real ones at start (InstallBuilders), tests install
// stand-ins. A builder left empty makes the section that needs it fail with kNotInstalled (or, for
// the default provider, the GLOBAL selector and the temporary applier, be skipped).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/config.hpp"
#include "rules/payload.hpp"

namespace ferrox::config {

inline constexpr std::string_view kNotInstalled = "not supported by this build";

struct Builders {
  // The group parser: option map, proxy map as built so far, provider map, sorted proxy names,
  // sorted provider names.
  std::function<Result<constant::ProxyAdapterPtr>(const Value& mapping, const ProxyMap& proxies,
                                                  ProviderMap& providers,
                                                  const std::vector<std::string>& proxy_names,
                                                  const std::vector<std::string>& provider_names)>
      ProxyGroup;
  // The proxy-provider parser: name, option map.
  std::function<Result<constant::provider::ProxyProviderPtr>(const std::string& name, const Value& mapping)>
      ProxyProvider;
  // The reserved provider "default": a compatible provider of these proxies with a health check of
  // URL empty, timeout 5000 ms, interval 0, lazy on and no expected status.
  std::function<constant::provider::ProxyProviderPtr(const std::vector<constant::ProxyPtr>& proxies)>
      DefaultProvider;
  // The built-in GLOBAL selector over the one provider "default".
  std::function<Result<constant::ProxyAdapterPtr>(const constant::provider::ProxyProviderPtr& provider)>
      GlobalSelector;
  // The rule-provider parser: name, option map, and the rule parser for classical payload lines.
  std::function<Result<constant::provider::RuleProviderPtr>(const std::string& name, const Value& mapping,
                                                            const rules::ParseRuleFunc& parse_rule)>
      RuleProvider;
  // The listener parser: one `listeners` entry into a named inbound (not yet listening).
  std::function<Result<constant::InboundListenerPtr>(const Value& mapping)> Listener;
  // A GeoSite matcher for a category, labelled for messages.
  std::function<Result<DomainMatcherPtr>(const std::string& category, const std::string& label)> GeoSite;
  // A GeoIP matcher on the destination side; `dns_fallback` gives the form that matches a valid,
  // non-LAN address outside the country.
  std::function<Result<IpMatcherPtr>(const std::string& code, const std::string& label, bool no_resolve,
                                     bool dns_fallback)>
      GeoIP;
  // A RULE-SET matcher over a provider, destination side, no-resolve on.
  std::function<Result<DomainMatcherPtr>(const constant::provider::RuleProviderPtr& provider,
                                         const std::string& label)>
      RuleSetDomain;
  std::function<Result<IpMatcherPtr>(const constant::provider::RuleProviderPtr& provider, const std::string& label)>
      RuleSetIP;
  // A fake-IP pool over the range, of that size, persisted in the cache file when `persist`.
  std::function<Result<FakeIPPoolPtr>(const Prefix& range, int size, bool persist)> FakeIPPool;
  // Applies the general settings for the duration of a parse; returns the restore action.
  std::function<std::function<void()>(const General& general)> TemporaryUpdateGeneral;
};

// The subsystems' own builders: the table in force until one is installed.
Builders SystemBuilders();

// The builders in force (a copy; safe from any thread).
Builders CurrentBuilders();
// Replaces the builders; the whole table.
void InstallBuilders(Builders builders);

}  // namespace ferrox::config
