/*
 * Checks how DNS settings turn from text into resolver data. Single server strings go straight to
 * the parse stages, while YAML goes through the whole parse, or is decoded first and then handed
 * to one stage. Where a setting refers to geo data, the tests cast the resulting matcher to a
 * labelled type and read back the name and label it was asked for, which shows what request
 * reached the builder and from which setting.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/parse_stages.hpp"
#include "stand_ins.hpp"

namespace ferrox::config {
namespace {

using testing::ConfigTest;
using testing::LabelledMatcher;

// Adds nothing to the shared fixture but a suite name of its own; the tests of plain string
// functions do without the fixture.
class DNSSection : public ConfigTest {};

TEST(NameServer, ServerTexts) {
  using Params = std::map<std::string, std::string>;
  // The default port follows the scheme: 53 for plain and tcp, 853 for tls and quic, 443 for
  // https, 80 for http, and both HTTP forms report net "https". After "#", parts are split at "&":
  // one with "=" becomes a parameter, one without names the proxy. So "?x=1#out&h3=true" loses its
  // query, gives proxy "out" and the parameter h3. The schemes system, dhcp and rcode carry no
  // port at all.
  struct Case {
    const char* text;
    const char* net;
    const char* addr;
    const char* proxy;
    Params params;
  } cases[] = {
      {"8.8.8.8", "", "8.8.8.8:53", "", {}},
      {"2001:db8::1", "", "[2001:db8::1]:53", "", {}},
      {"8.8.8.8:5353", "", "8.8.8.8:5353", "", {}},
      {"resolver.example", "", "resolver.example:53", "", {}},
      {"tcp://1.1.1.1", "tcp", "1.1.1.1:53", "", {}},
      {"tls://dns.example", "tls", "dns.example:853", "", {}},
      {"quic://dns.example", "quic", "dns.example:853", "", {}},
      {"https://1.1.1.1/dns-query?x=1#out&h3=true", "https", "https://1.1.1.1:443/dns-query", "out", {{"h3", "true"}}},
      {"http://doh.example/q", "https", "http://doh.example:80/q", "", {}},
      {"HTTPS://doh.example:8443/q#ecs=1.2.3.0/24&skip-cert-verify=true", "https", "https://doh.example:8443/q", "",
       {{"ecs", "1.2.3.0/24"}, {"skip-cert-verify", "true"}}},
      {"dhcp://system", "system", "", "", {}},
      {"dhcp://eth0", "dhcp", "eth0", "", {}},
      {"system", "system", "", "", {}},
      {"rcode://refused", "rcode", "refused", "", {}},
  };
  for (const Case& c : cases) {
    auto got = ParseNameServer({c.text}, false, false);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    ASSERT_EQ(got->size(), 1u);
    const NameServer& ns = got->front();
    EXPECT_EQ(ns.Net, c.net) << c.text;
    EXPECT_EQ(ns.Addr, c.addr) << c.text;
    EXPECT_EQ(ns.ProxyName, c.proxy) << c.text;
    EXPECT_EQ(ns.Params, c.params) << c.text;
  }
}

TEST(NameServer, DuplicatesAndRespectRules) {
  auto list = ParseNameServer({"8.8.8.8", "udp://8.8.8.8:53", "8.8.8.8#DIRECT", "8.8.8.8"}, true, true);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ProxyName, "RULES");
  EXPECT_EQ((*list)[1].ProxyName, "DIRECT");
  EXPECT_TRUE((*list)[0].PreferH3);
}

TEST(NameServer, HostWithDefaultPort) {
  EXPECT_EQ(HostWithDefaultPort("a.example", "53").value(), "a.example:53");
  // Brackets close off the colons of the address, so the port can be told from it; without them
  // the next case fails.
  EXPECT_EQ(HostWithDefaultPort("[::1]", "53").value(), "[::1]:53");
  EXPECT_FALSE(HostWithDefaultPort("::1", "53"));  // too many colons: only a missing port is added
  EXPECT_EQ(HostWithDefaultPort("a.example:99", "53").value(), "a.example:99");
  EXPECT_FALSE(HostWithDefaultPort("a:b:c]", "53"));
}

TEST_F(DNSSection, RespectRulesReachesOnlyTheMainLists) {
  // Servers that look up proxy hosts stay off the rules: a rule could pick a proxy whose own host
  // name is still being looked up.
  auto cfg = config::Parse(R"(
dns:
  respect-rules: true
  nameserver: [1.1.1.1]
  fallback: [9.9.9.9]
  nameserver-policy: {a.example: 2.2.2.2}
  proxy-server-nameserver: [3.3.3.3]
  direct-nameserver: [4.4.4.4]
  fallback-filter: {geoip: false}
)");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  const DNS& dns = (*cfg)->DNS;
  EXPECT_EQ(dns.Resolver.Main[0].ProxyName, "RULES");
  EXPECT_EQ(dns.Resolver.Fallback[0].ProxyName, "RULES");
  EXPECT_EQ(dns.Resolver.Policy[0].NameServers[0].ProxyName, "RULES");
  EXPECT_EQ(dns.Resolver.ProxyServer[0].ProxyName, "");
  EXPECT_EQ(dns.Resolver.DirectServer[0].ProxyName, "");
  // The YAML gives no default-nameserver, so this entry comes from the built-in defaults.
  EXPECT_EQ(dns.Resolver.Default[0].ProxyName, "");
}

// The resolver answers AAAA only when both the general and the DNS switch are on.
TEST_F(DNSSection, ResolverIPv6NeedsBothSwitches) {
  for (const bool general : {false, true}) {
    for (const bool dns : {false, true}) {
      // Doubled braces come out of the formatter as single ones. The two mixed rounds are what
      // tells "both on" from a plain copy of either switch.
      auto cfg = config::Parse(fmt::format("ipv6: {}\ndns: {{ipv6: {}, ipv6-timeout: 250, nameserver: [1.1.1.1]}}\n",
                                           general, dns));
      ASSERT_TRUE(cfg) << cfg.error().Message();
      EXPECT_EQ((*cfg)->DNS.Resolver.IPv6, general && dns) << general << " " << dns;
      EXPECT_EQ((*cfg)->DNS.Resolver.IPv6Timeout, 250u);
    }
  }
}

TEST_F(DNSSection, PolicyKeys) {
  auto raw = UnmarshalRawConfig(R"(
dns:
  nameserver-policy:
    'GeoSite:cn,private': 1.1.1.1
    '+.a.example,b.example': [2.2.2.2, tls://2.2.2.3]
    'geosite:ads': 3.3.3.3
    'c.example': 4.4.4.4
)");
  ASSERT_TRUE(raw) << raw.error().Message();
  auto policies = ParseNameServerPolicy(raw->DNS.NameServerPolicy, {}, false, false);
  ASSERT_TRUE(policies) << policies.error().Message();
  // Four keys give six policies because a comma list is split and file order is kept: cn, private,
  // +.a.example, b.example, ads, c.example. The geosite prefix is read in any case.
  ASSERT_EQ(policies->size(), 6u);
  // Yields null for a policy that is held as a plain domain, hence the null check before the first
  // use.
  auto geo = [&](size_t i) { return dynamic_cast<const LabelledMatcher*>((*policies)[i].Matcher.get()); };
  ASSERT_NE(geo(0), nullptr);
  EXPECT_EQ(geo(0)->name, "cn");
  EXPECT_EQ(geo(0)->label, "dns.nameserver-policy");
  EXPECT_EQ(geo(1)->name, "private");
  EXPECT_EQ((*policies)[0].Domain, "");
  EXPECT_EQ((*policies)[2].Domain, "+.a.example");
  EXPECT_EQ((*policies)[3].Domain, "b.example");
  // Both halves of a split key get the whole server list, not a share of it.
  EXPECT_EQ((*policies)[3].NameServers.size(), 2u);
  EXPECT_EQ(geo(4)->name, "ads");
  EXPECT_EQ((*policies)[5].Domain, "c.example");
}

TEST_F(DNSSection, DefaultNameserverMustBeReachedByAddress) {
  // The accepted forms: a bare address, an address inside a URL or in brackets with a port, and
  // "system", which has no host to check. The refusal of a host name is a row in the parse's error
  // table.
  for (const char* ok : {"1.1.1.1", "https://1.1.1.1/dns-query", "tls://[2001:db8::1]:853", "system"}) {
    RawConfig raw = DefaultRawConfig();
    raw.DNS.DefaultNameserver = {ok};
    auto dns = ParseDNS(raw, {});
    EXPECT_TRUE(dns) << ok << ": " << dns.error().Message();
  }
}

// The fallback servers' own host names must never get fake addresses, or they could not be reached.
TEST_F(DNSSection, FakeIPFilterHoldsTheFallbackServerNames) {
  auto cfg = config::Parse(R"(
dns:
  enhanced-mode: fake-ip
  fallback: ['tls://dot.fallback.example', 'https://doh.fallback.example/dns-query', 9.9.9.9]
  fallback-filter: {geoip: false}
  fake-ip-filter: ['+.lan', 'geosite:private']
)");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  const auto& skipper = (*cfg)->DNS.FakeIPSkipper;
  ASSERT_NE(skipper, nullptr);
  // The GeoSite entry gets a matcher of its own, while "+.lan" and the fallback host names share
  // one domain set, which makes two.
  ASSERT_EQ(skipper->Host.size(), 2u);
  const auto& names = skipper->Host.back();  // the domain set comes after the GeoSite matcher
  EXPECT_TRUE(names->MatchDomain("dot.fallback.example"));
  EXPECT_TRUE(names->MatchDomain("doh.fallback.example"));
  EXPECT_TRUE(names->MatchDomain("printer.lan"));
  // The set holds bare host names, although the tls server's address is kept with its port 853.
  EXPECT_FALSE(names->MatchDomain("dot.fallback.example:853"));
  EXPECT_EQ(dynamic_cast<const LabelledMatcher*>(skipper->Host.front().get())->label, "dns.fake-ip-filter");
  EXPECT_EQ((*cfg)->DNS.FakeIPTTL, 1);
}

TEST_F(DNSSection, FallbackFilters) {
  auto cfg = config::Parse(R"(
dns:
  fallback: [9.9.9.9]
  fallback-filter:
    geoip-code: us
    ipcidr: [240.0.0.0/4]
    domain: ['+.google.example']
    geosite: [gfw]
)");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  const DNS& dns = (*cfg)->DNS;
  // The country filter is on unless switched off, so giving only its code is enough; it stands
  // ahead of the CIDR filter.
  ASSERT_EQ(dns.Resolver.FallbackIPFilter.size(), 2u);
  auto* geoip = dynamic_cast<const LabelledMatcher*>(dns.Resolver.FallbackIPFilter[0].get());
  ASSERT_NE(geoip, nullptr);
  EXPECT_EQ(geoip->name, "us");
  EXPECT_EQ(geoip->label, "dns.fallback-filter.geoip");
  EXPECT_TRUE(dns.Resolver.FallbackIPFilter[1]->MatchIp(IPAddr::Parse("240.1.1.1").value()));
  ASSERT_EQ(dns.Resolver.FallbackDomainFilter.size(), 2u);
  // The domain pattern answers at index 0 here, whereas in the fake-IP filter the GeoSite matcher
  // stands first.
  EXPECT_TRUE(dns.Resolver.FallbackDomainFilter[0]->MatchDomain("www.google.example"));

  // No fallback servers, no filters.
  auto none = config::Parse("dns: {fallback-filter: {ipcidr: [240.0.0.0/4]}}");
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)->DNS.Resolver.FallbackIPFilter.empty());
}

}  // namespace
}  // namespace ferrox::config
