// ParseProxy: the type table, the decoder's key rules, provider names, and the refusals of what
// this build does not have (multiplexing, protocol types not built yet).
#include "adapter/parser.hpp"

#include <gtest/gtest.h>

#include "adapter/outbound/auto_close.hpp"
#include "adapter/peers.hpp"
#include "common/yaml/value.hpp"
#include "context/context.hpp"
#include "support/co_run.hpp"

namespace ferrox::adapter {
namespace {

// Carries YAML text straight into ParseProxy and returns its result unchanged, so a test can look
// at the proxy or at the error. The text streamed into the expectation is evaluated on failure
// alone, so good YAML never reaches v.error().
Result<std::shared_ptr<Proxy>> Parse(std::string_view yaml, const std::vector<ProxyOption>& opts = {}) {
  auto v = common::yaml::Parse(yaml);
  EXPECT_TRUE(v) << v.error().Message();
  return ParseProxy(*v, opts);
}

// The error message of a refused entry, or the empty string when a proxy was built. Comparing with
// "" for inequality therefore accepts a refusal of any wording.
std::string ErrorOf(std::string_view yaml) {
  auto p = Parse(yaml);
  return p ? "" : p.error().Message();
}

TEST(ParseProxy, Refusals) {
  struct Case {
    std::string yaml;
    std::string err;
  };
  // A number as the type gives the same message as no type at all, and type names are
  // case-sensitive: Direct is refused where direct builds. An empty err means that the entry must
  // fail but its message is not fixed.
  const std::vector<Case> cases = {
      {"{name: a}", "missing type"},
      {"{name: a, type: 5}", "missing type"},
      {"{name: a, type: Direct}", "unsupport proxy type: Direct"},
      {"{name: a, type: socks5, server: 127.0.0.1, port: 1, smux: {enabled: true, protocol: mplex}}",
       "unknown protocol: mplex"},
      {"{name: a, type: http, server: 127.0.0.1, port: 1, tls: true, fingerprint: zz}", ""},
  };
  for (const auto& c : cases) {
    if (c.err.empty()) {
      EXPECT_NE(ErrorOf(c.yaml), "") << c.yaml;  // a malformed pin fails the constructor
    } else {
      EXPECT_EQ(ErrorOf(c.yaml), c.err) << c.yaml;
    }
  }
  // Both entries name a known type, so they get past the type lookup and fail on required fields.
  // The search is for a fragment, leaving the rest of the message free.
  EXPECT_NE(ErrorOf("{type: direct}").find("has unset fields: name"), std::string::npos) << ErrorOf("{type: direct}");
  EXPECT_NE(ErrorOf("{type: http, name: a, server: x}").find("has unset fields: port"), std::string::npos);
}

TEST(ParseProxy, BuildsEveryTypeOfTheTable) {
  struct Case {
    std::string yaml;
    constant::AdapterType type;
    std::string addr;
    bool udp;
  };
  // Addresses join server and port, with brackets around an IPv6 host: '::1' and '8080' give
  // [::1]:8080, so a quoted port is accepted too. Types without a server report an empty address.
  // In the socks5 rows UDP follows the udp key and is off without it, while direct, reject and dns
  // report it with no key.
  const std::vector<Case> cases = {
      {"{name: d, type: direct}", constant::AdapterType::kDirect, "", true},
      {"{name: r, type: reject}", constant::AdapterType::kReject, "", true},
      {"{name: n, type: dns}", constant::AdapterType::kDns, "", true},
      {"{name: h, type: http, server: '::1', port: '8080'}", constant::AdapterType::kHttp, "[::1]:8080", false},
      {"{name: s, type: socks5, server: proxy.test, port: 1080, udp: true, smux: {enabled: false}}",
       constant::AdapterType::kSocks5, "proxy.test:1080", true},
      {"{name: s, type: socks5, server: proxy.test, port: 1080, smux: true}", constant::AdapterType::kSocks5,
       "proxy.test:1080", false},
      {"{name: m, type: masque, server: 'fe80::1', port: 443, ip: 10.9.0.2, udp: true, private-key: "
       "MHcCRFMZWOhxBuiDA5L8FfwP7bZOPBpvNEPfg9CVjh2e2bYMqFj2iZvYTPpRKV85ZzOWuYNBVxMES+dK6/yzLJAsd71tflNSqzkSchQ6wjfaaveBX/"
       "O+gIBrkWRtmBs+rsGZjz5Gj0+zDR/8rygPiPGO2Hy53NwWQA==, public-key: "
       "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEK+rU9/feURUkx87rduMTtluSchQ6wjfaaveBX/O+gIBrkWRtmBs+rsGZjz5Gj0+zDR/"
       "8rygPiPGO2Hy53NwWQA==}",
       constant::AdapterType::kMasque, "[fe80::1]:443", true},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.yaml);
    ASSERT_TRUE(p) << c.yaml << ": " << p.error().Message();
    EXPECT_EQ((*p)->Type(), c.type) << c.yaml;
    EXPECT_EQ((*p)->Addr(), c.addr) << c.yaml;
    EXPECT_EQ((*p)->SupportUDP(), c.udp) << c.yaml;
    EXPECT_TRUE((*p)->Alive());
    EXPECT_TRUE((*p)->DelayHistory().empty());
    // The cast gives null unless the adapter inside the proxy is the auto-close wrapper, so this
    // checks that parsing wrapped the adapter it built.
    EXPECT_NE(std::dynamic_pointer_cast<outbound::autoCloseProxyAdapter>((*p)->Adapter()), nullptr);
  }
}

// Every protocol adapter carries the keys any entry may have into what the API shows; the
// dialer proxy only where a server is reached through it, and TCP options only where the
// protocol dials TCP (the QUIC ones, WireGuard, mieru and SSH drop them; TUIC and Hysteria take
// TFO from their own fast-open key), in the adapter's facts and in its JSON alike.
TEST(ParseProxy, EveryProtocolCarriesTheCommonKeys) {
  struct Case {
    std::string entry;  // without the common keys
    // Expected results, not input: each entry asks for tfo and mptcp, so false means that the
    // protocol dropped the option.
    bool tfo;
    bool mptcp;
    std::string dialer_proxy;
  };
  const std::string uuid = "27848739-7e62-4138-9fd3-098a63964b6b";
  const std::string masque_keys =
      "private-key: MHcCRFMZWOhxBuiDA5L8FfwP7bZOPBpvNEPfg9CVjh2e2bYMqFj2iZvYTPpRKV85ZzOWuYNBVxMES+dK6/yzLJAsd71tflNSqzk"
      "SchQ6wjfaaveBX/O+gIBrkWRtmBs+rsGZjz5Gj0+zDR/8rygPiPGO2Hy53NwWQA==, public-key: MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgA"
      "EK+rU9/feURUkx87rduMTtluSchQ6wjfaaveBX/O+gIBrkWRtmBs+rsGZjz5Gj0+zDR/8rygPiPGO2Hy53NwWQA==";
  const std::vector<Case> cases = {
      {"type: direct", true, true, ""},
      {"type: dns", true, true, ""},
      {"type: http, server: s.test, port: 1", true, true, "up"},
      {"type: socks5, server: s.test, port: 1", true, true, "up"},
      {"type: ss, server: s.test, port: 1, cipher: aes-128-gcm, password: pw", true, true, "up"},
      {"type: ssr, server: s.test, port: 1, cipher: none, password: pw, obfs: plain, protocol: origin", true, true,
       "up"},
      {"type: snell, server: s.test, port: 1, psk: k", true, true, "up"},
      {"type: trojan, server: s.test, port: 1, password: pw", true, true, "up"},
      {"type: vless, server: s.test, port: 1, uuid: " + uuid, true, true, "up"},
      {"type: vmess, server: s.test, port: 1, cipher: auto, alterId: 0, uuid: " + uuid, true, true, "up"},
      {"type: sudoku, server: s.test, port: 1, key: k", true, true, "up"},
      {"type: anytls, server: s.test, port: 1, password: pw", true, true, "up"},
      {"type: trusttunnel, server: s.test, port: 1, username: u, password: pw", true, true, "up"},
      {"type: ssh, server: s.test, port: 22, username: u, password: pw", false, false, "up"},
      {"type: mieru, server: s.test, port: 1, transport: TCP, username: u, password: pw", false, false, "up"},
      {"type: hysteria2, server: s.test, port: 1, password: pw", false, false, "up"},
      {"type: tuic, server: s.test, port: 1, password: pw, uuid: " + uuid, false, false, "up"},
      {"type: tuic, server: s.test, port: 1, token: t, fast-open: true", true, false, "up"},
      {"type: hysteria, server: s.test, port: 1, up: 10, down: 10, auth-str: a", false, false, "up"},
      {"type: hysteria, server: s.test, port: 1, up: 10, down: 10, auth-str: a, fast-open: true", true, false, "up"},
      {"type: wireguard, server: s.test, port: 1, ip: 10.0.0.2, private-key: AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=, "
       "public-key: AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",
       false, false, "up"},
      {"type: masque, server: s.test, port: 1, ip: 10.9.0.2, " + masque_keys, false, false, "up"},
  };
  for (const auto& c : cases) {
    // Wraps the fragment in the common keys, so "type: direct" becomes "{name: a, type: direct,
    // tfo: true, ...}". No proxy called up has to exist: parsing records the name, and the lookup
    // belongs to dialing, which this test does not do.
    auto p = Parse("{name: a, " + c.entry +
                       ", tfo: true, mptcp: true, interface-name: eth9, routing-mark: 7, ip-version: ipv4, "
                       "dialer-proxy: up}",
                   {WithProviderName("prov")});
    if (!p) {
      // Records the failure and goes on, so one protocol that does not parse cannot hide the
      // results of the rows after it.
      ADD_FAILURE() << c.entry << ": " << p.error().Message();
      continue;
    }
    const constant::ProxyInfo info = (*p)->ProxyInfo();
    EXPECT_EQ(info.TFO, c.tfo) << c.entry;
    EXPECT_EQ(info.MPTCP, c.mptcp) << c.entry;
    EXPECT_EQ(info.Interface, "eth9") << c.entry;
    EXPECT_EQ(info.RoutingMark, 7) << c.entry;
    EXPECT_EQ(info.ProviderName, "prov") << c.entry;
    EXPECT_EQ(info.DialerProxy, c.dialer_proxy) << c.entry;
    auto json = (*p)->MarshalJSON();
    ASSERT_TRUE(json) << c.entry;
    // fmt prints a bool as true or false, so the text searched for is "mptcp":true, or
    // "mptcp":false, including the comma before the next key.
    EXPECT_NE(json->find(fmt::format(R"("mptcp":{},)", c.mptcp)), std::string::npos) << *json;
    EXPECT_NE(json->find(fmt::format(R"("tfo":{},)", c.tfo)), std::string::npos) << *json;
  }
}

TEST(ParseProxy, KeysAndProviderName) {
  // All three spellings must set the same field: the key is matched without regard to case, and an
  // underscore stands for a hyphen. The doubled braces below are fmt's escape for the literal
  // braces of the YAML map.
  for (std::string_view key : {"interface-name", "interface_name", "Interface-Name"}) {
    auto p = Parse(fmt::format("{{name: d, type: direct, {}: eth9, routing-mark: 7, ip-version: IPv4}}", key));
    ASSERT_TRUE(p) << key << ": " << p.error().Message();
    EXPECT_EQ((*p)->ProxyInfo().Interface, "eth9") << key;
    EXPECT_EQ((*p)->ProxyInfo().RoutingMark, 7);
  }
  auto direct = Parse("{name: d, type: direct}", {WithProviderName("prov")});
  ASSERT_TRUE(direct);
  EXPECT_EQ((*direct)->ProxyInfo().ProviderName, "prov");

  // Declared before the runner and the connections, so it is destroyed after them. Its destructor
  // joins the serving threads, and an echo thread stays in recv until the client side closes.
  auto echo = test::NewEchoServer();
  testing::CoRunner run;
  // Runs one dial to its end and hands the result to the plain test code. The inner coroutine
  // captures nothing and takes its arguments by value, which keeps them in its own frame while
  // DialContext is suspended.
  auto dial = [&](std::shared_ptr<Proxy> p, std::string hostport) {
    return run.Run([](std::shared_ptr<Proxy> p, std::string hostport) -> Task<Result<constant::ConnPtr>> {
      auto m = std::make_shared<constant::Metadata>();
      m->SetRemoteAddress(hostport);
      co_return co_await p->DialContext(context::Context::Background(), m);
    }(std::move(p), std::move(hostport)));
  };
  auto c = dial(*direct, fmt::format("127.0.0.1:{}", echo->Port()));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->ProviderChains(), constant::Chain{"prov"});
  (*c)->Close();

  // A provider's reject proxy does not carry the provider's name.
  auto reject = Parse("{name: r, type: reject}", {WithProviderName("prov")});
  ASSERT_TRUE(reject);
  auto rc = dial(*reject, "1.2.3.4:80");
  ASSERT_TRUE(rc);
  EXPECT_EQ((*rc)->Chains(), constant::Chain{"r"});
  // One element holding an empty name, which is not the same as an empty chain.
  EXPECT_EQ((*rc)->ProviderChains(), constant::Chain{""});

  // With "dialer-proxy" the server is reached through the named proxy of the running tunnel.
  auto chained = Parse("{name: a, type: http, server: 127.0.0.1, port: 1, dialer-proxy: no-such-proxy}");
  // Parsing accepts a name that matches no proxy; the lookup happens in the dial below, which then
  // fails.
  ASSERT_TRUE(chained) << chained.error().Message();
  EXPECT_EQ((*chained)->ProxyInfo().DialerProxy, "no-such-proxy");
  auto cc = dial(*chained, "1.2.3.4:80");
  ASSERT_FALSE(cc);
  // The message must name the missing proxy, which tells this failure from a refused connection to
  // port 1.
  EXPECT_NE(cc.error().Message().find("proxyName[no-such-proxy] not found"), std::string::npos) << cc.error().Message();
}

}  // namespace
}  // namespace ferrox::adapter
