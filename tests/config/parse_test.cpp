/*
 * Drives the configuration parse from YAML text to finished tables and pins down error texts,
 * defaults, result order and the order of stages. Stages that can be tested without a full
 * document, such as the group sort, the dialer-proxy check and the TUN address, are called
 * directly. The record of builder calls and the proxy name list outlive a single parse, so tests
 * that parse more than once read them in call order. The last suite installs the system builders
 * instead, to show that sections end up as real groups, providers and listeners.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "adapter/adapter.hpp"
#include "adapter/outbound/base.hpp"
#include "component/iface/iface.hpp"
#include "config/config.hpp"
#include "config/parse_stages.hpp"
#include "rules/wrapper.hpp"
#include "stand_ins.hpp"

namespace ferrox::config {
namespace {

using testing::ConfigTest;
using testing::Record;

// Inside these tests the bare name Parse means this fixture, so the function has to be called as
// config::Parse. That qualified lookup finds the function in the namespace itself before it would
// look into the unnamed one.
class Parse : public ConfigTest {};

// Every error a bad config.yaml can end the parse with, as the user reads it.
TEST_F(Parse, ErrorTable) {
  // Some rows need a trace. For c.example the chain goes to x.w.example, which matches *.w.example
  // and leads to y.w.example, which matches again, so it never ends and never returns to
  // c.example. In the three-group loop, C lists A but nobody lists C, so only A and B are
  // reported. The policy key 'a.example, b.example' is split at the comma without trimming, so the
  // second name keeps its leading space, and the message shows two spaces.
  struct Case {
    // Keys left out take their defaults, and some rows depend on that: respect-rules alone fails
    // because the default proxy-server-nameserver list is empty. With ipv6 off, the given
    // fake-ip-range6 is dropped, so an empty fake-ip-range leaves fake-ip mode with no range.
    const char* yaml;
    const char* error;
  } cases[] = {
      {"port: [", "invalid YAML: yaml-cpp: error at line 1, column 1: end of sequence flow not found"},
      {"external-ui-name: ../up", "external UI name is not local: ../up"},
      // hosts
      {"hosts: {a.example: b.example, b.example: a.example}", "b.example, there is a cycle in domain name mapping"},
      {"hosts: {x.example: x.example}", "x.example, there is a cycle in domain name mapping"},
      // a wildcard that maps onto a name it matches loops without coming back to the entry
      {"hosts: {'*.w.example': y.w.example, c.example: x.w.example}",
       "c.example, there is a cycle in domain name mapping"},
      {"hosts: {a.example: nodot}", "nodot is not a valid value"},
      {"hosts: {a.example: [1.1.1.1, b.example]}", "[1.1.1.1 b.example] is not a valid value"},
      {"hosts: {a.example: {k: v}}", "value format error, must be string or array"},
      // proxies and groups
      {"proxies: [{name: a, type: foo}]", "proxy 0: unsupport proxy type: foo"},
      {"proxies: [{name: PASS, type: direct}]", "proxy PASS is the duplicate name"},
      {"proxies: [{name: a, type: direct}, {name: a, type: direct}]", "proxy a is the duplicate name"},
      {"proxy-groups: [{name: 5, type: select}]", "proxy group 0: missing name"},
      {"proxy-groups: [{name: g, type: select, proxies: [DIRECT]}, {name: g, type: select, proxies: [DIRECT]}]",
       "ProxyGroup g: duplicate group name"},
      {"proxies: [{name: a, type: direct}]\nproxy-groups: [{name: a, type: select, proxies: [DIRECT]}]",
       "proxy group a: the duplicate name"},
      {"proxy-groups: [{name: A, type: select, proxies: [B]}, {name: B, type: select, proxies: [A]}, {name: C, type: select, proxies: [A]}]",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [A B]"},
      {"proxy-groups: [{name: S, type: select, proxies: [S, DIRECT]}]",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [S]"},
      {"proxy-groups: [{name: g, type: select, proxies: 5}]",
       "ProxyGroup g: 'proxies' is not a slice"},
      {"proxy-providers: {default: {type: file}}", "can not defined a provider called `default`"},
      {"proxy-providers: {p: {type: file}}", "parse proxy provider p error: not supported by this build"},
      // the index is the group's place in dependency order, not in the file
      {"proxy-groups: [{name: top, type: select, proxies: [bad]}, {name: bad, type: select, fail: boom, proxies: [DIRECT]}]",
       "proxy group[0]: boom"},
      // rules and sub-rules
      {"rules: [MATCH]", "rules[0] [MATCH] error: format invalid"},
      {"rules: ['DOMAIN,a.example,nowhere']", "rules[0] [DOMAIN,a.example,nowhere] error: proxy [nowhere] not found"},
      {"rules: ['SUB-RULE,(NETWORK,tcp),nothing']",
       "rules[0] [SUB-RULE,(NETWORK,tcp),nothing] error: sub-rule [nothing] not found"},
      {"sub-rules: {s: ['MATCH,DIRECT']}\nrules: ['DOMAIN,a.example,s']",
       "rules[0] [DOMAIN,a.example,s] error: proxy [s] not found"},
      {"rules: ['FOO,bar,DIRECT']", "rules[0] [FOO,bar,DIRECT] error: unsupported rule type: FOO"},
      {"rules: ['RULE-SET,rs,DIRECT']", "rules[0] [RULE-SET,rs,DIRECT] error: rule set [rs] not found"},
      {"sub-rules: {'': ['MATCH,DIRECT']}", "sub-rule name is empty"},
      {"sub-rules: {s: [MATCH]}", "sub-rules[s][0] [MATCH] error: format invalid"},
      {"sub-rules: {a: ['SUB-RULE,(NETWORK,tcp),b'], b: ['SUB-RULE,(NETWORK,udp),a']}",
       "sub-rule error: circular references [a->b->a]"},
      {"sub-rules: {x: ['SUB-RULE,(NETWORK,tcp),x']}", "sub-rule error: circular references [x->x]"},
      {"sub-rules: {a: ['SUB-RULE,(NETWORK,tcp),DIRECT']}", "sub-rule[0:a] error: [DIRECT] not found"},
      // DNS
      {"dns: {enable: true, nameserver: []}", "if DNS configuration is turned on, NameServer cannot be empty"},
      {"dns: {respect-rules: true}",
       "if \u201crespect-rules\u201d is turned on, \u201cproxy-server-nameserver\u201d cannot be empty"},
      {"dns: {nameserver: [ftp://1.1.1.1]}", "DNS NameServer[0] unsupport scheme: ftp"},
      {"dns: {nameserver: [8.8.8.8, 'rcode://bogus']}",
       "DNS NameServer[1] format error: unsupported RCode type: bogus"},
      {"dns: {nameserver: ['tls://[::1']}", "DNS NameServer[0] format error: no closing ] in the host"},
      {"dns: {proxy-server-nameserver-policy: {a.example: 1.1.1.1}}",
       "disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set"},
      {"dns: {default-nameserver: []}", "default nameserver should have at least one nameserver"},
      {"dns: {default-nameserver: ['tls://dns.example']}", "default nameserver should be pure IP"},
      {"dns: {nameserver-policy: {'a.example, b.example': 1.1.1.1}}", "DNS ResoverRule invalid domain:  b.example"},
      {"dns: {fake-ip-range: 'fd00::/8'}", "dns.fake-ip-range must be a IPv4 prefix"},
      {"dns: {fake-ip-range6: '10.0.0.0/8'}", "dns.fake-ip-range6 must be a IPv6 prefix"},
      {"dns: {fake-ip-range: nonsense}", R"("nonsense" is not a prefix: no "/")"},
      {"ipv6: false\ndns: {enhanced-mode: fake-ip, fake-ip-range: '', fake-ip-range6: 'fd00::/64'}",
       "disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode"},
      {"dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: ['DOMAIN,a.example,proxy']}",
       "dns.fake-ip-filter[0] [DOMAIN,a.example,proxy] error: invalid action 'proxy', must be 'fake-ip' or 'real-ip'"},
      {"dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: ['NETWORK,tcp,fake-ip']}",
       "dns.fake-ip-filter[0] [NETWORK,tcp,fake-ip] error: rule type 'NETWORK' not supported, only domain-based "
       "rules allowed"},
      {"dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: ['RULE-SET,rs,real-ip']}",
       "dns.fake-ip-filter[0] [RULE-SET,rs,real-ip] error: rule-set 'rs' not found"},
      {"dns: {fallback: [1.1.1.1], fallback-filter: {geoip: false, ipcidr: [bad]}}",
       R"(DNS FallbackIP[0] format error: "bad" is not a prefix: no "/")"},
      // tunnels and sniffer
      {"tunnels: ['tcp,127.0.0.1:1,1.1.1.1:2,nowhere']", "tunnel proxy nowhere not found"},
      {"sniffer: {sniff: {ssh: {}}}", "not find the sniffer[ssh]"},
      {"tuic-server: {users: {alice: pw}}", "tuic-server users: alice is not a UUID"},
      {"sniffer: {sniffing: [tls, smtp]}", "not find the sniffer[smtp]"},
      {"sniffer: {force-domain: ['bad..name']}", "error in force-domain, error:invalid domain"},
      {"sniffer: {skip-dst-address: ['rule-set:none']}", "error in skip-dst-address, error:not found rule-set: none"},
  };
  for (const Case& c : cases) {
    auto cfg = config::Parse(c.yaml);
    // A row that parses has no error to read, so the test stops there; a difference in wording
    // alone lets the remaining rows run.
    ASSERT_FALSE(cfg) << c.yaml;
    EXPECT_EQ(cfg.error().Message(), c.error) << c.yaml;
  }
}

TEST_F(Parse, DefaultsParseAndGeneralSettingsAreRestored) {
  auto cfg = config::Parse("global-ua: probe/1");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // The user agent is a general setting applied while the parse is under way, so it has to be put
  // back when the parse ends; the restore count below shows that this happened once.
  EXPECT_EQ(Record().applied_ua, std::vector<std::string>{"probe/1"});
  EXPECT_EQ(Record().restores, 1);
  // A failing parse restores them too.
  ASSERT_FALSE(config::Parse("global-ua: probe/2\nrules: [MATCH]"));
  // The count adds up over both calls, so 2 means one restore for the good parse and one for the
  // parse that failed at its rules.
  EXPECT_EQ(Record().restores, 2);

  // Built-ins and the GLOBAL selector are routable targets; the TUN device sits on the fake-IP range.
  for (const char* name : {"DIRECT", "REJECT", "REJECT-DROP", "COMPATIBLE", "PASS", "GLOBAL"}) {
    EXPECT_TRUE((*cfg)->Proxies.contains(name)) << name;
  }
  EXPECT_EQ((*cfg)->General.Tun.Inet4Address, std::vector<Prefix>{Prefix::Parse("198.18.0.1/30").value()});
  // No sniffer is set up unless the file asks for one, while the two switches below are on by
  // default.
  EXPECT_TRUE((*cfg)->Sniffer.Sniffers.empty());
  EXPECT_TRUE((*cfg)->Sniffer.ForceDnsMapping);
  EXPECT_TRUE((*cfg)->Sniffer.ParsePureIp);
  EXPECT_TRUE((*cfg)->Users.empty());
}

TEST_F(Parse, RulesTargetsAndWrapping) {
  auto cfg = config::Parse(R"(
sub-rules:
  inner: ['DOMAIN,x.example,PASS', 'MATCH,REJECT-DROP']
rules:
  - DOMAIN,a.example,COMPATIBLE
  - DOMAIN-SUFFIX,b.example,GLOBAL
  - SUB-RULE,(NETWORK,tcp),inner
  - MATCH,PASS
)");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  ASSERT_EQ((*cfg)->Rules.size(), 4u);
  // The cast gives null for a bare rule, so this demands the wrapper on the main list; rules
  // inside a sub-rule set stay bare, as checked further down.
  for (const auto& r : (*cfg)->Rules) EXPECT_NE(std::dynamic_pointer_cast<rules::RuleWrapper>(r), nullptr);
  const auto& inner = (*cfg)->SubRules->at("inner");
  ASSERT_EQ(inner.size(), 2u);
  EXPECT_EQ(std::dynamic_pointer_cast<rules::RuleWrapper>(inner[0]), nullptr);
  // For a SUB-RULE the target is the name of a rule set, not of a proxy. Such a name is valid for
  // this rule type only: the error table has a DOMAIN rule that aims at a sub-rule and is refused.
  EXPECT_EQ((*cfg)->Rules[2]->Adapter(), "inner");
}

TEST_F(Parse, ProxiesGroupsAndNameList) {
  auto cfg = config::Parse(R"(
proxies:
  - {name: p2, type: direct}
  - {name: p1, type: direct}
proxy-groups:
  - {name: outer, type: select, proxies: [inner, p1]}
  - {name: inner, type: select, proxies: [p2]}
)");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // The list begins with two built-ins, then has proxies and groups in file order. Groups are
  // built in dependency order, inner before outer, but that order must not leak into the names.
  // GLOBAL is left out, since it is made from this list.
  const std::vector<std::string> names = {"DIRECT", "REJECT", "p2", "p1", "outer", "inner"};
  EXPECT_EQ(*GetProxyNameList(), names);
  // The default provider holds the name list's proxies; GLOBAL is built over it.
  EXPECT_EQ(Record().default_members, names);
  EXPECT_EQ((*cfg)->Proxies.at("GLOBAL")->Name(), "GLOBAL");

  // A failed later stage still leaves the name list of this parse in place.
  ASSERT_FALSE(config::Parse("proxies: [{name: only, type: direct}]\nrules: [MATCH]"));
  // The list is replaced, not extended: p1, p2 and the groups of the first parse are gone. It is
  // written once proxies are done, before the rules are read, which is why the bad rule comes too
  // late to stop it.
  EXPECT_EQ(*GetProxyNameList(), (std::vector<std::string>{"DIRECT", "REJECT", "only"}));

  // A group of the file named GLOBAL takes the place of the built-in one.
  auto own = config::Parse("proxy-groups: [{name: GLOBAL, type: select, proxies: [DIRECT]}]");
  ASSERT_TRUE(own) << own.error().Message();
  // A GLOBAL from the file counts as an ordinary group and so appears in the name list, unlike the
  // built-in one.
  EXPECT_EQ(GetProxyNameList()->back(), "GLOBAL");
  EXPECT_EQ((*own)->Proxies.at("GLOBAL")->Type(), constant::AdapterType::kReject);  // the stand-in group
}

TEST(GroupSort, GroupsComeAfterTheGroupsTheyList) {
  std::vector<Value> groups;
  // DIRECT is no group in this list, so the sort must let it pass as a leaf. The groups start out
  // in the wrong order: a needs b and c, b needs c, and d needs b.
  for (const char* yaml : {"{name: a, type: select, proxies: [b, c]}", "{name: b, type: select, proxies: [c, DIRECT]}", "{name: c, type: select, proxies: [DIRECT]}",
                           "{name: d, type: select, proxies: [b]}"}) {
    groups.push_back(common::yaml::Parse(yaml).value());
  }
  // Sorts the vector in place; the result only tells whether a loop was found.
  ASSERT_TRUE(ProxyGroupsDagSort(groups));
  std::vector<std::string> order;
  for (const Value& g : groups) order.push_back(g.Find("name")->AsString());
  // A name that is not found gives the end position, 4, and could still pass a less-than check
  // such as b before a. The size check at the end rules out a dropped group.
  auto pos = [&](const char* n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
  // Only the dependencies are fixed. Both c, b, a, d and c, b, d, a are valid orders, so the test
  // doesn't compare the whole sequence.
  EXPECT_LT(pos("c"), pos("b"));
  EXPECT_LT(pos("b"), pos("a"));
  EXPECT_LT(pos("b"), pos("d"));
  EXPECT_EQ(order.size(), 4u);
}

// An adapter that reaches its server through another proxy.
class Chained final : public adapter::outbound::Base {
 public:
  // The empty address is enough here, because the check under test follows names and never dials.
  Chained(std::string name, std::string dialer)
      : Base({.Name = std::move(name), .Addr = "", .Type = constant::AdapterType::kDirect}), dialer_(std::move(dialer)) {}
  constant::ProxyInfo ProxyInfo() const override {
    // The type needs its namespace because inside the class the bare name ProxyInfo is this
    // method. Starting from the base's answer keeps its other fields as they are.
    constant::ProxyInfo info = Base::ProxyInfo();
    info.DialerProxy = dialer_;
    return info;
  }

 private:
  // An empty name ends the chain: no other proxy is used to reach the server.
  std::string dialer_;
};

TEST(DialerProxies, MissingAndCircular) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> chain;  // proxy, its dialer proxy
    // Empty for a valid chain. In a to b to a, both names are in the loop, but the expected text
    // names a, where the walk begins. In a to x to y to x the walk never comes back to a, so
    // comparing with the starting name alone would not end; the names already passed must be
    // remembered.
    std::string error;
  } cases[] = {
      {{{"a", "b"}, {"b", ""}}, ""},
      {{{"a", "zz"}}, "proxy [a] dialer-proxy [zz] not found"},
      {{{"a", "b"}, {"b", "a"}}, "proxy [a] has circular dialer-proxy dependency"},
      {{{"s", "s"}}, "proxy [s] has circular dialer-proxy dependency"},
      // the starting name leads into the loop without standing on it
      {{{"a", "x"}, {"x", "y"}, {"y", "x"}}, "proxy [a] has circular dialer-proxy dependency"},
  };
  for (const Case& c : cases) {
    ProxyMap proxies;
    // Each adapter is wrapped as a proxy and stored under its own name, the key by which a dialer
    // name is looked up.
    for (const auto& [name, dialer] : c.chain) proxies[name] = adapter::NewProxy(std::make_shared<Chained>(name, dialer));
    Status st = ValidateDialerProxies(proxies);
    // A good status has no error to read, so it is turned into an empty string and both outcomes
    // share one comparison.
    EXPECT_EQ(st ? std::string() : st.error().Message(), c.error);
  }
}

TEST_F(Parse, HostsTable) {
  auto cfg = config::Parse(R"(
hosts:
  localhost: 10.1.1.1
  alias.example: real.example
  real.example: [10.0.0.1, 10.0.0.2]
  '*.wild.example': 10.9.9.9
)");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  const auto& hosts = *(*cfg)->Hosts;
  // The file's localhost takes the place of the built-in entry, which is seen below when the file
  // has no hosts.
  EXPECT_EQ(hosts.Search("localhost")->Data().IPs, std::vector<IPAddr>{IPAddr::Parse("10.1.1.1").value()});
  // An alias is returned as a domain and not followed: the addresses of real.example are not
  // filled in here, though that entry is in the same table.
  EXPECT_EQ(hosts.Search("alias.example")->Data().Domain, "real.example");
  EXPECT_EQ(hosts.Search("real.example")->Data().IPs.size(), 2u);
  EXPECT_NE(hosts.Search("a.wild.example"), nullptr);

  auto builtin = config::Parse("");
  ASSERT_TRUE(builtin);
  EXPECT_EQ((*builtin)->Hosts->Search("localhost")->Data().IPs, std::vector<IPAddr>{IPAddr::Parse("127.0.0.1").value()});
}

TEST_F(Parse, LanHostsUseTheMachineAddresses) {
  using component::iface::RawAddress;
  using component::iface::RawInterface;
  // Replaces the machine's interface list with one interface, eth0, holding the given addresses,
  // so the outcome doesn't depend on the host that runs the test.
  auto with = [](std::vector<RawAddress> addrs) {
    // The addresses are captured by copy because the enumerator is called later, during the parse,
    // when the parameter of this helper is gone.
    component::iface::SetEnumeratorForTest([addrs]() -> Result<std::vector<RawInterface>> {
      RawInterface itf;
      itf.index = 2;
      itf.name = "eth0";
      itf.flags = component::iface::kFlagUp;
      itf.addrs = addrs;
      return std::vector<RawInterface>{itf};
    });
  };
  auto addr = [](const char* ip) { return RawAddress{IPAddr::Parse(ip).value(), std::vector<uint8_t>{255, 255, 255, 0}}; };
  with({addr("127.0.0.1"), addr("169.254.0.7"), addr("192.168.7.2")});
  auto cfg = config::Parse("hosts: {nas.home: lan}");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ((*cfg)->Hosts->Search("nas.home")->Data().IPs, std::vector<IPAddr>{IPAddr::Parse("192.168.7.2").value()});

  // With loopback alone nothing is left for "lan", and the parse refuses the value instead of
  // storing a host with no addresses.
  with({addr("127.0.0.1")});
  auto none = config::Parse("hosts: {nas.home: lan}");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "lan is not a valid value");
  // The enumerator is shared by the whole process, so it must not stay in place for later tests.
  component::iface::SetEnumeratorForTest(nullptr);
}

TEST_F(Parse, IPv6OffClearsTheIPv6RangesBeforeDNSAndTun) {
  auto cfg = config::Parse(R"(
ipv6: false
dns: {enhanced-mode: fake-ip, fake-ip-range6: 'fdfe::/64'}
)");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // The file sets fdfe::/64, yet the range is absent: the general ipv6 switch clears it before the
  // DNS stage reads it, and the TUN stage then finds no IPv6 range either.
  EXPECT_FALSE((*cfg)->DNS.FakeIPRange6.has_value());
  EXPECT_FALSE((*cfg)->General.Tun.Options.Inet6Address.has_value());
  // The default IPv4 range remains, and it alone is enough for fake-ip mode; with both ranges
  // empty the parse would fail.
  EXPECT_TRUE((*cfg)->DNS.FakeIPRange.has_value());
}

TEST(Sections, TunAddressFollowsTheFakeIPRange) {
  struct Case {
    const char* range;
    const char* address;
  } cases[] = {{"198.18.0.1/16", "198.18.0.1/30"}, {"198.18.0.0/16", "198.18.0.0/30"}, {"", "198.18.0.1/30"},
               {"10.7.3.9/8", "10.7.3.9/30"}};
  for (const Case& c : cases) {
    RawConfig raw = DefaultRawConfig();
    raw.DNS.FakeIPRange = c.range;
    // The DNS stage must run first, since the TUN stage takes the range from its parsed result and
    // not from the raw text.
    auto dns = ParseDNS(raw, {});
    ASSERT_TRUE(dns) << dns.error().Message();
    General g;
    ParseTun(raw.Tun, *dns, g);
    EXPECT_EQ(g.Tun.Inet4Address, std::vector<Prefix>{Prefix::Parse(c.address).value()}) << c.range;
  }
}

TEST(Sections, Authentication) {
  // The text is cut at its first colon, so "a:b:c" gives user "a" and password "b:c". Without a
  // colon, as in "user", the entry is dropped, while an empty name or an empty password is kept.
  auto users = ParseAuthentication({"user", "a:b:c", ":empty", "name:"});
  EXPECT_EQ(users, (std::vector<AuthUser>{{"a", "b:c"}, {"", "empty"}, {"name", ""}}));
}

TEST_F(Parse, Sniffer) {
  using component::sniffer::Type;
  // Decodes the text and runs just the sniffer stage. The check inside is an EXPECT because an
  // ASSERT returns without a value, which a lambda with a result cannot do.
  auto sniff = [](const char* yaml) {
    auto raw = UnmarshalRawConfig(yaml);
    EXPECT_TRUE(raw) << raw.error().Message();
    return ParseSniffer(raw->Sniffer, {});
  };
  auto a = sniff(R"(
sniffer:
  override-destination: true
  sniffing: [http]
  port-whitelist: ['1-2']
  sniff:
    tls: {ports: ['443', '8443-8440']}
    QUIC: {override-destination: false}
  skip-dst-address: ['geoip:cn,us', 10.0.0.0/8]
  force-domain: ['+.example.com', 'geosite:ads']
)");
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_EQ(a->Sniffers.size(), 2u);  // `sniffing` is not read when `sniff` has entries
  // TLS gives no override and so takes the section's true; QUIC's own false wins over it.
  EXPECT_TRUE(a->Sniffers.at(Type::kTLS).OverrideDest);
  EXPECT_FALSE(a->Sniffers.at(Type::kQUIC).OverrideDest);
  // Ports listed by the entry win over the section's port-whitelist 1-2, and the reversed range
  // 8443-8440 is put in ascending order.
  EXPECT_EQ(a->Sniffers.at(Type::kTLS).Ports.String(), "443/8440-8443");
  // 'geoip:cn,us' is split into two matchers, and the CIDR set adds the third.
  ASSERT_EQ(a->SkipDstAddress.size(), 3u);
  auto* us = dynamic_cast<const testing::LabelledMatcher*>(a->SkipDstAddress[1].get());
  ASSERT_NE(us, nullptr);
  EXPECT_EQ(us->name, "us");
  EXPECT_EQ(us->label, "sniffer.skip-dst-address");
  EXPECT_TRUE(a->SkipDstAddress[2]->MatchIp(IPAddr::Parse("10.1.2.3").value()));  // the CIDR set comes last
  ASSERT_EQ(a->ForceDomain.size(), 2u);
  // As with the addresses, the set of plain entries follows the geo matcher, although the file
  // lists it first.
  EXPECT_TRUE(a->ForceDomain[1]->MatchDomain("www.example.com"));

  // Without a `sniff` map, the older list form is used, and its sniffers take both the override
  // and the port-whitelist from the section.
  auto b = sniff("sniffer: {enable: true, override-destination: false, sniffing: [TLS], port-whitelist: ['443-80']}");
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_FALSE(b->Sniffers.at(Type::kTLS).OverrideDest);
  EXPECT_EQ(b->Sniffers.at(Type::kTLS).Ports.String(), "80-443");
}

}  // namespace
}  // namespace ferrox::config

namespace ferrox::config {
namespace {

// The parse with the subsystems' own builders, as the engine runs it.
class SystemParse : public ::testing::Test {
 protected:
  // The parse finds its builders in an installed set and not in an argument, so the set must be in
  // place before the first parse.
  void SetUp() override { InstallBuilders(SystemBuilders()); }
};

TEST_F(SystemParse, SectionsReachTheirBuilders) {
  // sel lists auto before it is defined, and both a DNS policy and the sniffer refer to the rule
  // set rs. The parse therefore has to order the groups and have the rule providers ready before
  // those sections are resolved.
  auto cfg = config::Parse(R"(
proxies:
  - {name: p1, type: direct}
proxy-groups:
  - {name: sel, type: select, proxies: [p1, auto]}
  - {name: auto, type: url-test, proxies: [p1], url: 'http://127.0.0.1:9/'}
rule-providers:
  rs: {type: inline, behavior: domain, payload: [a.example]}
listeners:
  - {name: in, type: socks, port: 0, listen: 127.0.0.1}
rules:
  - RULE-SET,rs,sel
  - MATCH,GLOBAL
dns:
  enhanced-mode: fake-ip
  nameserver-policy: {'rule-set:rs': 1.1.1.1}
sniffer:
  skip-domain: ['rule-set:rs']
)");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // Rule-set matchers answer for bare names from the provider's content.
  EXPECT_TRUE((*cfg)->DNS.Resolver.Policy.at(0).Matcher->MatchDomain("a.example"));
  ASSERT_EQ((*cfg)->Sniffer.SkipDomain.size(), 1u);
  EXPECT_TRUE((*cfg)->Sniffer.SkipDomain[0]->MatchDomain("a.example"));
  // A name outside the payload must not match, which shows that the answer depends on the
  // provider's content.
  EXPECT_FALSE((*cfg)->Sniffer.SkipDomain[0]->MatchDomain("b.example"));
  EXPECT_EQ((*cfg)->Proxies.at("GLOBAL")->Type(), constant::AdapterType::kSelector);
  EXPECT_EQ((*cfg)->Proxies.at("sel")->Type(), constant::AdapterType::kSelector);
  EXPECT_EQ((*cfg)->Proxies.at("auto")->Type(), constant::AdapterType::kURLTest);
  ASSERT_TRUE((*cfg)->Providers.contains("default"));
  EXPECT_EQ((*cfg)->Providers.at("default")->Count(), 5);  // DIRECT, REJECT, p1, sel, auto
  EXPECT_TRUE((*cfg)->RuleProviders.contains("rs"));
  EXPECT_TRUE((*cfg)->Listeners.contains("in"));
  // Fake-ip mode is what calls for the pool; its range comes from the defaults.
  EXPECT_NE((*cfg)->DNS.FakeIPPool, nullptr);

  auto bad = config::Parse("proxy-groups: [{name: g, type: nonsense, proxies: [DIRECT]}]");
  ASSERT_FALSE(bad);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. The rest of the message is the group builder's own wording and is left open.
  EXPECT_EQ(bad.error().Message().rfind("proxy group[0]: ", 0), 0u) << bad.error().Message();
}

}  // namespace
}  // namespace ferrox::config
