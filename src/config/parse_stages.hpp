// The stages of the staged parse, each usable on its own (tests drive them one by one).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/config.hpp"

namespace ferrox::config {

// ---- general, controller, rules, hosts (parse.cpp)
General ParseGeneral(const RawConfig& raw);
Result<Controller> ParseController(const RawConfig& raw);
Result<ListenerMap> ParseListeners(const RawConfig& raw);
Result<RuleProviderMap> ParseRuleProviders(const RawConfig& raw);
Result<SubRuleMapPtr> ParseSubRules(const RawConfig& raw, const ProxyMap& proxies, const RuleProviderMap& providers);
// Fails on a SUB-RULE target that is no sub-rule, or on a chain that comes back to a name in it.
Status VerifySubRuleCircularReferences(const std::string& name, const rules::SubRuleMap& sub_rules,
                                       std::vector<std::string> chain);
Result<std::vector<constant::RulePtr>> ParseRules(const std::vector<std::string>& lines, const ProxyMap& proxies,
                                                  const RuleProviderMap& providers, const SubRuleMapPtr& sub_rules,
                                                  std::string_view label);
Result<std::shared_ptr<const component::resolver::HostsTrie>> ParseHosts(const RawConfig& raw);
// Whether the machine has a global IPv6 address (or SKIP_SYSTEM_IPV6_CHECK is set).
bool VerifyIP6();

// ---- proxies, groups, providers (proxies.cpp)
struct ProxiesResult {
  ProxyMap proxies;
  ProviderMap providers;
};
Result<ProxiesResult> ParseProxies(const RawConfig& raw);
// Orders the group entries so that every group comes after the groups it lists.
Status ProxyGroupsDagSort(std::vector<Value>& groups);
Status ValidateDialerProxies(const ProxyMap& proxies);

// The outbound names: "DIRECT", "REJECT", every proxy and group of the last parsed file.
void SetProxyNameList(std::vector<std::string> names);
std::shared_ptr<const std::vector<std::string>> GetProxyNameList();

// ---- DNS (dns.cpp)
Result<DNS> ParseDNS(const RawConfig& raw, const RuleProviderMap& providers);
Result<std::vector<NameServer>> ParseNameServer(const std::vector<std::string>& servers, bool respect_rules,
                                                bool prefer_h3);
std::string ParsePureDNSServer(std::string_view server);
Result<std::string> HostWithDefaultPort(std::string_view host, std::string_view default_port);
Result<std::vector<Policy>> ParseNameServerPolicy(const OrderedValueMap& policies, const RuleProviderMap& providers,
                                                  bool respect_rules, bool prefer_h3);
Result<std::vector<constant::RulePtr>> ParseFakeIPRules(const std::vector<std::string>& lines,
                                                        const RuleProviderMap& providers);
// `trie` (may be null) receives the plain items; it is consumed.
Result<std::vector<DomainMatcherPtr>> ParseDomain(const std::vector<std::string>& items,
                                                  std::unique_ptr<component::trie::DomainTrie<bool>> trie,
                                                  const std::string& label, const RuleProviderMap& providers);
Result<std::vector<IpMatcherPtr>> ParseIPCIDR(const std::vector<std::string>& items, const std::string& label,
                                              const RuleProviderMap& providers);

// ---- TUN, users, sniffer (sections.cpp)
void ParseTun(const RawTun& raw, const DNS& dns, General& general);
std::vector<AuthUser> ParseAuthentication(const std::vector<std::string>& entries);
Result<component::sniffer::Config> ParseSniffer(const RawSniffer& raw, const RuleProviderMap& providers);

}  // namespace ferrox::config
