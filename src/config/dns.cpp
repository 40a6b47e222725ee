// The `dns` section: name servers written as URLs or bare addresses, the two policy maps, the
// fallback filters, the fake-IP ranges, filter and pools; and the domain and address list parsers
// the sniffer section shares. Server texts are read with the same lenient URL reader and host:port
// splitter as share links (common/url, common/net).
#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "common/net/netip.hpp"
#include "common/url/url.hpp"
#include "common/utils/slice.hpp"
#include "component/cidr/ipcidr_set.hpp"
#include "component/trie/domain.hpp"
#include "component/trie/domain_set.hpp"
#include "config/builders.hpp"
#include "config/parse_stages.hpp"
#include "dns/nameserver_parser.hpp"
#include "log/log.hpp"
#include "rules/parser.hpp"

namespace ferrox::config {

using component::trie::DomainTrie;
using constant::provider::RuleBehavior;

namespace {

// A succinct domain set in its matcher role.
class DomainSetMatcher final : public constant::DomainMatcher {
 public:
  // The set must not be null, because MatchDomain dereferences it unchecked; both places that
  // create a matcher test the result of NewDomainSet first.
  explicit DomainSetMatcher(std::unique_ptr<component::trie::DomainSet> set) : set_(std::move(set)) {}
  bool MatchDomain(std::string_view domain) const override { return set_->Has(domain); }

 private:
  std::unique_ptr<component::trie::DomainSet> set_;
};

bool IsIP(std::string_view text) { return static_cast<bool>(IPAddr::Parse(text)); }

// The names between the first colon and the next one (or the end), split at commas.
std::vector<std::string> PrefixedItems(std::string_view text) {
  // Works on the key with its prefix still attached: "geosite:cn,private" gives "cn" and
  // "private". Text after a second colon is dropped, so "rule-set:a,b:c" gives "a" and "b".
  // Without a colon there is nothing to split.
  size_t colon = text.find(':');
  std::string_view rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  rest = rest.substr(0, rest.find(':'));
  std::vector<std::string_view> items = Split(rest, ',');
  return {items.begin(), items.end()};
}

constexpr std::string_view kRCodes[] = {"refused", "success", "name_error", "format_error", "server_failure",
                                        "not_implemented"};

}  // namespace

// Brings each way of writing a server into URL form, so that ParseNameServer needs only one
// reader. A text with a scheme passes unchanged and everything else becomes udp. The result
// contains "://" in each case, which the dhcp branch of ParseNameServer relies on.
std::string ParsePureDNSServer(std::string_view server) {
  if (server == "system") return "system://";
  if (auto ip = IPAddr::Parse(server)) {
    if (ip->Is4()) return fmt::format("udp://{}", server);
    // The brackets keep the colons of an IPv6 address from being read as the separator before a
    // port.
    return fmt::format("udp://[{}]", server);
  }
  if (server.find("://") != std::string_view::npos) return std::string(server);
  return fmt::format("udp://{}", server);
}

// Splits and joins again even when a port was given, so that the result has one uniform host:port
// form. With default port "853", "host" becomes "host:853", while "host:8853" keeps its own port.
Result<std::string> HostWithDefaultPort(std::string_view host, std::string_view default_port) {
  auto split = common::net::SplitHostPort(host);
  if (!split) {
    // Only a missing port leads to the second attempt; other faults are returned at once. The test
    // depends on the wording of the SplitHostPort error, so a change of that text would turn the
    // default ports off.
    if (split.error().Message().find("missing port in address") == std::string::npos) return split.error();
    split = common::net::SplitHostPort(fmt::format("{}:{}", host, default_port));
    if (!split) return split.error();
  }
  return common::net::JoinHostPort(split->host, split->port);
}

// The tunnelling adapters parse their own `dns` lists with both switches off.
[[maybe_unused]] const bool kNameServerParserInstalled = [] {
  // Runs while the statics of this translation unit are initialised, with no explicit call. The
  // lambda captures nothing, so it has no lifetime to look after.
  dns::SetNameServerParser([](const std::vector<std::string>& servers) { return ParseNameServer(servers, false, false); });
  return true;
}();

// Handles each entry in turn: normalise the text, parse it as a URL, read the options in the
// fragment, then fill Net and Addr by scheme. The order of the input is kept and repeated servers
// are dropped. The first bad entry ends the parse, and its message carries the entry's index,
// counted from 0 in the input list.
Result<std::vector<NameServer>> ParseNameServer(const std::vector<std::string>& servers, bool respect_rules,
                                                bool prefer_h3) {
  std::vector<NameServer> out;
  for (size_t i = 0; i < servers.size(); ++i) {
    const std::string pure = ParsePureDNSServer(servers[i]);
    auto u = common::url::Parse(pure);
    if (!u) return Error::Format("DNS NameServer[{}] format error: {}", i, u.error().Message());
    auto format_error = [&](const Error& e) { return Error::Format("DNS NameServer[{}] format error: {}", i, e.Message()); };

    NameServer ns;
    ns.PreferH3 = prefer_h3;
    // The fragment holds pieces joined by "&". One without "=" names the proxy, and the last such
    // piece wins; the others are parameters, split at their first "=". So "#auto&k=a=b" sets
    // ProxyName to "auto" and Params["k"] to "a=b".
    for (std::string_view piece : Split(u->fragment, '&')) {
      size_t eq = piece.find('=');
      if (eq == std::string::npos) ns.ProxyName = piece;
      else ns.Params[std::string(piece.substr(0, eq))] = piece.substr(eq + 1);
    }

    const std::string scheme = ToLowerASCII(u->scheme);
    // Wraps a port error with the entry's index here, so that the TRY in each scheme branch can
    // pass it on as it is.
    auto with_port = [&](std::string_view port) -> Result<std::string> {
      auto addr = HostWithDefaultPort(u->host, port);
      if (!addr) return format_error(addr.error());
      return addr;
    };
    if (scheme == "udp" || scheme == "tcp") {
      // Plain UDP is stored as an empty Net, not as "udp"; ServerHostName tests for exactly that.
      ns.Net = scheme == "udp" ? "" : "tcp";
      ns.Addr = TRY(with_port("53"));
    } else if (scheme == "tls" || scheme == "quic") {
      ns.Net = scheme;
      ns.Addr = TRY(with_port("853"));
    } else if (scheme == "https" || scheme == "http") {
      // Both schemes share this Net value. The difference survives only in Addr, which keeps the
      // original scheme and gets port 443 or 80 when none was written.
      ns.Net = "https";
      // Addr is a full URL here, not host:port. Editing a copy keeps the path, while the query is
      // removed, as is the fragment, whose options have already been read above.
      common::url::URL rebuilt = *u;
      rebuilt.host = TRY(with_port(scheme == "https" ? "443" : "80"));
      rebuilt.raw_query.clear();
      rebuilt.force_query = false;
      rebuilt.fragment.clear();
      ns.Addr = rebuilt.String();
    } else if (scheme == "dhcp") {
      // Takes the text after the scheme from the normalised string instead of the parsed host.
      // "system" there selects the same Net as the system scheme; any other text becomes Addr.
      std::string_view rest = std::string_view(pure).substr(pure.find("://") + 3);
      if (rest == "system") {
        ns.Net = "system";
      } else {
        ns.Net = "dhcp";
        ns.Addr = rest;
      }
    } else if (scheme == "system") {
      ns.Net = "system";
    } else if (scheme == "rcode") {
      ns.Net = "rcode";
      ns.Addr = u->host;
      if (std::find(std::begin(kRCodes), std::end(kRCodes), ns.Addr) == std::end(kRCodes)) {
        return Error::Format("DNS NameServer[{}] format error: unsupported RCode type: {}", i, ns.Addr);
      }
    } else {
      return Error::Format("DNS NameServer[{}] unsupport scheme: {}", i, scheme);
    }
    // An explicit proxy in the fragment wins over the rules. This has to come before the duplicate
    // test, so that servers are compared with their final ProxyName.
    if (respect_rules && ns.ProxyName.empty()) ns.ProxyName = "RULES";
    // A linear scan that keeps the first of equal servers. Order matters to the caller's list, so
    // it is not sorted.
    if (std::none_of(out.begin(), out.end(), [&](const NameServer& o) { return o.Equal(ns); })) {
      out.push_back(std::move(ns));
    }
  }
  return out;
}

namespace {

Result<constant::provider::RuleProviderPtr> FindRuleSet(const std::string& name, const RuleProviderMap& providers) {
  auto it = providers.find(name);
  if (it == providers.end()) return Error::Format("not found rule-set: {}", name);
  return it->second;
}

// An IP-only provider can never match a name and is refused. A classical one may mix rule types,
// so it is accepted with a warning that only its domain rules count.
Result<DomainMatcherPtr> ParseDomainRuleSet(const std::string& name, const std::string& label,
                                            const RuleProviderMap& providers) {
  auto provider = TRY(FindRuleSet(name, providers));
  if (provider->Behavior() == RuleBehavior::kIPCIDR) {
    return Error::Format("rule provider type error, except domain,actual {}", provider->Behavior());
  }
  if (provider->Behavior() == RuleBehavior::kClassical) {
    log::Warnln("{} provider is {}, only matching it contain domain rule", name, provider->Behavior());
  }
  // Copies the function out of the table, so the call below holds no lock and is unaffected by a
  // later InstallBuilders. An empty function would throw when called, hence the test before it.
  auto build = CurrentBuilders().RuleSetDomain;
  if (!build) return Error::Format("rule-set matcher: {}", kNotInstalled);
  return build(provider, label);
}

// The counterpart of ParseDomainRuleSet for addresses: here the domain-only behaviour is refused,
// and a classical provider again only causes a warning.
Result<IpMatcherPtr> ParseIPRuleSet(const std::string& name, const std::string& label,
                                    const RuleProviderMap& providers) {
  auto provider = TRY(FindRuleSet(name, providers));
  if (provider->Behavior() == RuleBehavior::kDomain) {
    return Error::Format("rule provider type error, except ipcidr,actual {}", provider->Behavior());
  }
  if (provider->Behavior() == RuleBehavior::kClassical) {
    log::Warnln("{} provider is {}, only matching it contain ip rule", name, provider->Behavior());
  }
  auto build = CurrentBuilders().RuleSetIP;
  if (!build) return Error::Format("rule-set matcher: {}", kNotInstalled);
  return build(provider, label);
}

Result<DomainMatcherPtr> GeoSiteMatcher(const std::string& category, const std::string& label) {
  auto build = CurrentBuilders().GeoSite;
  if (!build) return Error::Format("geosite matcher: {}", kNotInstalled);
  return build(category, label);
}

Result<IpMatcherPtr> GeoIPMatcher(const std::string& code, const std::string& label, bool no_resolve,
                                  bool dns_fallback) {
  auto build = CurrentBuilders().GeoIP;
  if (!build) return Error::Format("geoip matcher: {}", kNotInstalled);
  return build(code, label, no_resolve, dns_fallback);
}

}  // namespace

// Works in two passes. The first expands each key into one policy per name, in the order of the
// map; the second turns the "geosite:" and "rule-set:" names into matchers and validates the plain
// ones. One bad server, name or provider fails the whole map.
Result<std::vector<Policy>> ParseNameServerPolicy(const OrderedValueMap& policies, const RuleProviderMap& providers,
                                                  bool respect_rules, bool prefer_h3) {
  static const std::string kLabel = "dns.nameserver-policy";
  std::vector<Policy> out;
  for (const auto& pair : policies) {
    const std::string& key = pair.Key;
    std::vector<std::string> texts = TRY(common::utils::ToStringSlice(pair.Value));
    std::vector<NameServer> servers = TRY(ParseNameServer(texts, respect_rules, prefer_h3));
    // Used only to recognise the prefix in any letter case; the names themselves are cut from the
    // original key and keep their case.
    const std::string lower = ToLowerASCII(key);
    std::vector<std::string> domains;
    if (key.find(',') != std::string::npos) {
      if (lower.starts_with("geosite:")) {
        // Writes the prefix back in lower case, because the second pass compares it
        // case-sensitively: "GeoSite:cn,private" becomes "geosite:cn" and "geosite:private".
        for (std::string& item : PrefixedItems(key)) domains.push_back("geosite:" + item);
      } else if (lower.starts_with("rule-set:")) {
        for (std::string& item : PrefixedItems(key)) domains.push_back("rule-set:" + item);
      } else {
        // No common prefix, so each item stands alone. An item such as "geosite:cn" inside the
        // list is still recognised by the second pass, provided its prefix is in lower case.
        std::vector<std::string_view> items = Split(key, ',');
        domains.assign(items.begin(), items.end());
      }
    } else if (lower.starts_with("geosite:")) {
      // 8 is the length of "geosite:", as 9 is that of "rule-set:" below. Unlike PrefixedItems,
      // this keeps everything after the prefix, further colons included.
      domains.push_back("geosite:" + key.substr(8));
    } else if (lower.starts_with("rule-set:")) {
      domains.push_back("rule-set:" + key.substr(9));
    } else {
      domains.push_back(key);
    }
    // Each name gets its own copy of the server list, so "a.example,b.example" yields two
    // independent policies with equal servers.
    for (std::string& d : domains) out.push_back(Policy{std::move(d), nullptr, servers});
  }
  for (Policy& p : out) {
    if (p.Domain.starts_with("rule-set:")) {
      p.Matcher = TRY(ParseDomainRuleSet(p.Domain.substr(9), kLabel, providers));
      // An empty Domain marks a policy that is decided by its Matcher; plain names keep Domain and
      // leave Matcher null.
      p.Domain.clear();
    } else if (p.Domain.starts_with("geosite:")) {
      p.Matcher = TRY(GeoSiteMatcher(p.Domain.substr(8), kLabel));
      p.Domain.clear();
    } else if (!component::trie::ValidAndSplitDomain(p.Domain).second) {
      return Error::Format("DNS ResoverRule invalid domain: {}", p.Domain);
    }
  }
  return out;
}

// Reads lines such as "DOMAIN-SUFFIX,example.com,real-ip" as rules whose target is the action. The
// result keeps the order of the lines, and the first faulty line ends the parse with its index and
// text in the message.
Result<std::vector<constant::RulePtr>> ParseFakeIPRules(const std::vector<std::string>& lines,
                                                        const RuleProviderMap& providers) {
  // The rule types accepted for this filter, which judges names and has no destination address to
  // test. The comparison is exact.
  static constexpr std::string_view kAllowed[] = {"DOMAIN",          "DOMAIN-SUFFIX", "DOMAIN-KEYWORD",
                                                  "DOMAIN-REGEX",    "DOMAIN-WILDCARD", "GEOSITE",
                                                  "RULE-SET",        "MATCH"};
  std::vector<constant::RulePtr> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    rules::RulePayload p = rules::ParseRulePayload(line, true);
    // The lower-case form is also what ParseRule receives as the target below, so the rules carry
    // exactly "fake-ip" or "real-ip" however the line spelled it.
    std::string action = ToLowerASCII(p.target);
    if (action != "fake-ip" && action != "real-ip") {
      return Error::Format(
          "dns.fake-ip-filter[{}] [{}] error: invalid action '{}', must be 'fake-ip' or 'real-ip'", i, line, action);
    }
    // Looks at the provider before the rule is built, so that a missing or IP-only rule set is
    // reported by name instead of through a general parse error.
    if (p.keyword == "RULE-SET") {
      auto it = providers.find(p.payload);
      if (it == providers.end()) {
        return Error::Format("dns.fake-ip-filter[{}] [{}] error: rule-set '{}' not found", i, line, p.payload);
      }
      RuleBehavior behavior = it->second->Behavior();
      if (behavior == RuleBehavior::kIPCIDR) {
        return Error::Format("dns.fake-ip-filter[{}] [{}] error: rule-set behavior is {}, must be domain or classical",
                             i, line, behavior);
      }
      if (behavior == RuleBehavior::kClassical) {
        log::Warnln("{} provider is {}, only matching domain rules in fake-ip-filter", p.payload, behavior);
      }
    }
    auto rule = rules::ParseRule(p.keyword, p.payload, action, p.params, nullptr);
    if (!rule) {
      return Error::WrapText(fmt::format("dns.fake-ip-filter[{}] [{}] error: {}", i, line, rule.error().Message()),
                             rule.error());
    }
    // Comes after ParseRule, so a malformed line reports its parse error, and only a well-formed
    // rule of another type reaches this message.
    if (std::find(std::begin(kAllowed), std::end(kAllowed), p.keyword) == std::end(kAllowed)) {
      return Error::Format("dns.fake-ip-filter[{}] [{}] error: rule type '{}' not supported, only domain-based rules allowed",
                           i, line, p.keyword);
    }
    out.push_back(std::move(*rule));
  }
  return out;
}

// Collects plain names in one trie and gives each geosite or rule-set name its own matcher. The
// trie may be null or already hold names; ownership passes in either way. The matchers come out in
// item order, with the single set of plain names last.
Result<std::vector<DomainMatcherPtr>> ParseDomain(const std::vector<std::string>& items,
                                                  std::unique_ptr<DomainTrie<bool>> trie, const std::string& label,
                                                  const RuleProviderMap& providers) {
  std::vector<DomainMatcherPtr> out;
  for (const std::string& item : items) {
    const std::string lower = ToLowerASCII(item);
    if (lower.starts_with("geosite:")) {
      for (const std::string& name : PrefixedItems(item)) out.push_back(TRY(GeoSiteMatcher(name, label)));
    } else if (lower.starts_with("rule-set:")) {
      for (const std::string& name : PrefixedItems(item)) out.push_back(TRY(ParseDomainRuleSet(name, label, providers)));
    } else {
      // Created at the first plain name, so a list holding only prefixed items produces no set at
      // all.
      if (!trie) trie = std::make_unique<DomainTrie<bool>>();
      if (Error err = trie->Insert(item, true)) return err;
    }
  }
  // A trie filled by the caller yields a matcher even when `items` is empty. NewDomainSet can
  // return null, and then nothing is added.
  if (trie) {
    if (auto set = trie->NewDomainSet()) out.push_back(std::make_shared<DomainSetMatcher>(std::move(set)));
  }
  return out;
}

// The address form of ParseDomain: plain entries share one set, placed last, while each geoip code
// and rule set gets its own matcher. A single malformed entry fails the list.
Result<std::vector<IpMatcherPtr>> ParseIPCIDR(const std::vector<std::string>& items, const std::string& label,
                                              const RuleProviderMap& providers) {
  std::vector<IpMatcherPtr> out;
  std::shared_ptr<component::cidr::IpCidrSet> set;
  for (const std::string& item : items) {
    const std::string lower = ToLowerASCII(item);
    if (lower.starts_with("geoip:")) {
      for (const std::string& code : PrefixedItems(item)) out.push_back(TRY(GeoIPMatcher(code, label, false, false)));
    } else if (lower.starts_with("rule-set:")) {
      for (const std::string& name : PrefixedItems(item)) out.push_back(TRY(ParseIPRuleSet(name, label, providers)));
    } else {
      if (!set) set = std::make_shared<component::cidr::IpCidrSet>();
      if (Error err = set->AddIpCidrForString(item)) return err;
    }
  }
  if (set && !set->IsEmpty()) {
    // Merging waits until the last range is in and happens before the set is handed out, since the
    // matcher pointer gives only const access.
    if (Error err = set->Merge()) return err;
    out.push_back(std::move(set));
  }
  return out;
}

namespace {

// The host name a server is looked up by, or "" when it has none (an IP, an interface, an rcode).
std::string ServerHostName(const NameServer& ns) {
  // Stays empty for the dhcp, system and rcode kinds, whose Addr is no host name to look up.
  std::string host;
  if (ns.Net == "https") {
    // An "https" server stores a URL, so the name has to be taken from it without the port; the
    // kinds below store host:port.
    if (auto u = common::url::Parse(ns.Addr)) host = u->Hostname();
  } else if (ns.Net.empty() || ns.Net == "tcp" || ns.Net == "tls" || ns.Net == "quic") {
    if (auto hp = common::net::SplitHostPort(ns.Addr)) host = hp->host;
  }
  return IsIP(host) ? std::string() : host;
}

// Expects the fallback servers and both ranges to be in `dns` already: the first feed the name
// filter, the second decide which pools are built.
Status ParseFakeIP(const RawConfig& raw, const RuleProviderMap& providers, DNS& dns) {
  const RawDNS& cfg = raw.DNS;
  // The fallback servers' own names must resolve to real addresses, or the fallback could never
  // be reached.
  std::unique_ptr<DomainTrie<bool>> host;
  if (!dns.Resolver.Fallback.empty()) {
    host = std::make_unique<DomainTrie<bool>>();
    for (const NameServer& ns : dns.Resolver.Fallback) {
      std::string name = ServerHostName(ns);
      // The insert error is dropped on purpose: a server name the trie refuses is left out instead
      // of failing the section.
      if (!name.empty()) (void)host->Insert(name, true);
    }
  }
  auto skipper = std::make_shared<FakeIPSkipper>();
  skipper->Mode = cfg.FakeIPFilterMode;
  if (cfg.FakeIPFilterMode == constant::FilterMode::kRule) {
    skipper->Rules = TRY(ParseFakeIPRules(cfg.FakeIPFilter, providers));
  } else {
    // Hands over the trie with the fallback names, so they end up in the same set as the plain
    // names of the filter. It may be null here, which ParseDomain accepts.
    skipper->Host = TRY(ParseDomain(cfg.FakeIPFilter, std::move(host), "dns.fake-ip-filter", providers));
  }
  dns.FakeIPSkipper = std::move(skipper);
  dns.FakeIPTTL = cfg.FakeIPTTL;

  auto build = CurrentBuilders().FakeIPPool;
  // Pairs each range with the pool slot it fills, so both families share one body. The pairs hold
  // pointers into `dns`, and the assignment therefore writes to the record itself.
  for (auto [range, pool] : {std::pair{&dns.FakeIPRange, &dns.FakeIPPool}, std::pair{&dns.FakeIPRange6, &dns.FakeIPPool6}}) {
    if (!*range) continue;
    // Tested inside the loop, so a missing builder matters only when there is a range to build a
    // pool for.
    if (!build) return Error::Format("fake-ip pool: {}", kNotInstalled);
    *pool = TRY(build(**range, 1000, raw.Profile.StoreFakeIP));
  }
  // One range is enough. With neither set, the loop above has skipped both slots and built
  // nothing.
  if (!dns.FakeIPRange && !dns.FakeIPRange6) {
    return Error::New("disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode");
  }
  return {};
}

// Appends to two lists: the GeoIP matcher and the merged ranges go to the address filters, the
// domain set and the geosite matchers to the name filters. An error leaves `dns` partly filled,
// which does no harm as ParseDNS then returns the error instead of the record.
Status ParseFallbackFilter(const RawDNS& cfg, const RuleProviderMap& providers, DNS& dns) {
  const RawFallbackFilter& f = cfg.FallbackFilter;
  if (f.GeoIP) {
    auto m = GeoIPMatcher(f.GeoIPCode, "dns.fallback-filter.geoip", true, true);
    if (!m) return Error::WrapText(fmt::format("load GeoIP dns fallback filter error, {}", m.error().Message()), m.error());
    dns.Resolver.FallbackIPFilter.push_back(std::move(*m));
  }
  if (!f.IPCIDR.empty()) {
    // Does not use ParseIPCIDR, because entries here are plain ranges without prefixes and each
    // error has to name its index.
    auto set = std::make_shared<component::cidr::IpCidrSet>();
    for (size_t i = 0; i < f.IPCIDR.size(); ++i) {
      if (Error err = set->AddIpCidrForString(f.IPCIDR[i])) {
        return Error::WrapText(fmt::format("DNS FallbackIP[{}] format error: {}", i, err.Message()), err);
      }
    }
    TRY_VOID(Status(set->Merge()));
    dns.Resolver.FallbackIPFilter.push_back(std::move(set));
  }
  // The option may be absent or present but empty; both mean no domain filter.
  if (f.Domain && !f.Domain->empty()) {
    DomainTrie<bool> trie;
    for (size_t i = 0; i < f.Domain->size(); ++i) {
      if (Error err = trie.Insert((*f.Domain)[i], true)) {
        return Error::WrapText(fmt::format("DNS FallbackDomain[{}] format error: {}", i, err.Message()), err);
      }
    }
    if (auto set = trie.NewDomainSet()) dns.Resolver.FallbackDomainFilter.push_back(std::make_shared<DomainSetMatcher>(std::move(set)));
  }
  if (!f.GeoSite.empty()) {
    log::Warnln("replace fallback-filter.geosite with nameserver-policy, it will be removed in the future");
    for (size_t i = 0; i < f.GeoSite.size(); ++i) {
      // One matcher per category, so a failure can be reported with the index of the category that
      // caused it.
      auto m = GeoSiteMatcher(f.GeoSite[i], "dns.fallback-filter.geosite");
      if (!m) return Error::WrapText(fmt::format("DNS FallbackGeosite[{}] format error: {}", i, m.error().Message()), m.error());
      dns.Resolver.FallbackDomainFilter.push_back(std::move(*m));
    }
  }
  (void)providers;
  return {};
}

// Whether a default name server is reached without a name lookup.
bool IsPureIPServer(const NameServer& ns) {
  if (ns.Net == "system") return true;
  // Covers udp, tcp, tls and quic, whose Addr is host:port. An "https" URL does not split this way
  // because of its extra colon, and goes on to the URL reader below.
  if (auto hp = common::net::SplitHostPort(ns.Addr); hp && IsIP(hp->host)) return true;
  auto u = common::url::Parse(ns.Addr);
  if (!u) return true;
  if (IsIP(u->host)) return true;
  // The usual case for "https": ParseNameServer has written the port into the URL, so its host is
  // "address:443" and fails the bare address test above.
  auto hp = common::net::SplitHostPort(u->host);
  return hp && IsIP(hp->host);
}

}  // namespace

// Checks and parses in dependency order: server lists and policies first, then the ranges, and
// last the fake-IP and fallback parts, which read what the earlier steps stored. `providers` must
// already hold the rule providers, as policies and filters look them up by name. The first error
// ends the parse.
Result<DNS> ParseDNS(const RawConfig& raw, const RuleProviderMap& providers) {
  const RawDNS& cfg = raw.DNS;
  if (cfg.Enable && cfg.NameServer.empty()) {
    return Error::New("if DNS configuration is turned on, NameServer cannot be empty");
  }
  const std::vector<std::string> kNone;
  // Both branches are const lvalues of one type, so this binds a reference without copying. kNone
  // therefore has to live as long as the reference does.
  const auto& proxy_servers = cfg.ProxyServerNameserver ? *cfg.ProxyServerNameserver : kNone;
  if (cfg.RespectRules && proxy_servers.empty()) {
    return Error::New("if \u201crespect-rules\u201d is turned on, \u201cproxy-server-nameserver\u201d cannot be empty");
  }
  DNS dns;
  dns.Enable = cfg.Enable;
  dns.Listen = cfg.Listen;
  dns.PreferH3 = cfg.PreferH3;
  dns.UseHosts = cfg.UseHosts;
  dns.UseSystemHosts = cfg.UseSystemHosts;
  dns.EnhancedMode = cfg.EnhancedMode;
  dns::Config& r = dns.Resolver;
  r.IPv6 = raw.IPv6 && cfg.IPv6;
  r.IPv6Timeout = static_cast<uint32_t>(cfg.IPv6Timeout);
  r.CacheAlgorithm = cfg.CacheAlgorithm;
  r.CacheSize = cfg.CacheMaxSize;

  r.Main = TRY(ParseNameServer(cfg.NameServer, cfg.RespectRules, cfg.PreferH3));
  r.Fallback = TRY(ParseNameServer(cfg.Fallback ? *cfg.Fallback : kNone, cfg.RespectRules, cfg.PreferH3));
  r.Policy = TRY(ParseNameServerPolicy(cfg.NameServerPolicy, providers, cfg.RespectRules, cfg.PreferH3));
  // Parsed with respect_rules off, like the direct and default lists, so these servers never
  // receive "RULES" as their proxy.
  r.ProxyServer = TRY(ParseNameServer(proxy_servers, false, cfg.PreferH3));
  r.ProxyServerPolicy = TRY(ParseNameServerPolicy(cfg.ProxyServerNameserverPolicy, providers, false, cfg.PreferH3));
  if (!r.ProxyServerPolicy.empty() && r.ProxyServer.empty()) {
    return Error::New("disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set");
  }
  r.DirectServer = TRY(ParseNameServer(cfg.DirectNameServer ? *cfg.DirectNameServer : kNone, false, cfg.PreferH3));
  r.DirectFollowPolicy = cfg.DirectNameServerFollowPolicy;

  // Checked whether or not the section is enabled, unlike the main name server list, which may be
  // empty while DNS is off.
  if (cfg.DefaultNameserver.empty()) return Error::New("default nameserver should have at least one nameserver");
  r.Default = TRY(ParseNameServer(cfg.DefaultNameserver, false, cfg.PreferH3));
  for (const NameServer& ns : r.Default) {
    // A default server given by host name would itself need a lookup before it could answer one.
    if (!IsPureIPServer(ns)) return Error::New("default nameserver should be pure IP");
  }

  // An empty text leaves the range unset, which is no error by itself; only ParseFakeIP requires
  // one of the two. The ranges are validated in each mode, so a malformed one fails the section
  // even without fake-IP.
  if (!cfg.FakeIPRange.empty()) {
    Prefix p = TRY(Prefix::Parse(cfg.FakeIPRange));
    if (!p.Addr().Is4()) return Error::New("dns.fake-ip-range must be a IPv4 prefix");
    dns.FakeIPRange = p;
  }
  if (!cfg.FakeIPRange6.empty()) {
    Prefix p = TRY(Prefix::Parse(cfg.FakeIPRange6));
    if (!p.Addr().Is6()) return Error::New("dns.fake-ip-range6 must be a IPv6 prefix");
    dns.FakeIPRange6 = p;
  }
  // Has to follow the steps above, as it reads r.Fallback and both ranges.
  if (cfg.EnhancedMode == constant::DNSMode::kFakeIP) TRY_VOID(ParseFakeIP(raw, providers, dns));
  // Without fallback servers the filter is not parsed at all, so its matchers are not built and
  // mistakes in it are not reported.
  if (cfg.Fallback && !cfg.Fallback->empty()) TRY_VOID(ParseFallbackFilter(cfg, providers, dns));
  return dns;
}

}  // namespace ferrox::config
