// The registry keeps, restarts and closes listeners as configurations change; a port already taken
// leaves only that kind off. Named inbounds and the `listeners` entry parse.
#include <gtest/gtest.h>

#include "common/yaml/value.hpp"
#include "listener/fixture.hpp"
#include "listener/registry.hpp"
#include "tunnel/fakes.hpp"

namespace ferrox::listener::registry_test {
namespace {

using testing::RawClient;

common::yaml::Value Yaml(const std::string& text) { return *common::yaml::Parse(text); }

class Registry : public ::testing::Test {
 protected:
  void TearDown() override {
    StopListener();
    PatchTunnel({}, tunnel_);
    PatchInboundListeners({}, tunnel_, true);
    SetAllowLan(false);
    SetBindAddress("*");
  }
  std::vector<std::string> Loud() { return tap_.TakeLoud(); }

  std::shared_ptr<testing::RecordingTunnel> tunnel_ = std::make_shared<testing::RecordingTunnel>();
  ferrox::tunnel::testing::LogTap tap_{common::runtime::IoExecutor()};
};

TEST_F(Registry, PortListenersKeepRestartOrStop) {
  const uint16_t p1 = test::FreePort(), p2 = test::FreePort();
  ReCreateHTTP(p1, tunnel_);
  ReCreateSocks(p2, tunnel_);
  EXPECT_EQ(GetPorts().Port, p1);
  EXPECT_EQ(GetPorts().SocksPort, p2);
  EXPECT_EQ(Loud(), (std::vector<std::string>{fmt::format("info HTTP proxy listening at: 127.0.0.1:{}", p1),
                                              fmt::format("info SOCKS proxy listening at: 127.0.0.1:{}", p2)}));
  // The same port again: nothing restarts, nothing is logged.
  ReCreateHTTP(p1, tunnel_);
  ReCreateSocks(p2, tunnel_);
  EXPECT_TRUE(Loud().empty());
  // A changed bind address restarts (allow-lan on); port 0 stops without a word.
  SetAllowLan(true);
  SetBindAddress("127.0.0.2");
  ReCreateHTTP(p1, tunnel_);
  EXPECT_EQ(Loud(), std::vector<std::string>{fmt::format("info HTTP proxy listening at: 127.0.0.2:{}", p1)});
  ReCreateSocks(0, tunnel_);
  EXPECT_EQ(GetPorts().SocksPort, 0);
  EXPECT_TRUE(Loud().empty());
  // An unbracketed IPv6 bind address does not split: the port stays off.
  SetBindAddress("::1");
  ReCreateHTTP(p1, tunnel_);
  EXPECT_EQ(GetPorts().Port, 0);
  StopListener();
  EXPECT_EQ(GetPorts().Port, 0);
}

TEST_F(Registry, TakenPortFailsOnlyItsKind) {
  auto taken = ferrox::tunnel::testing::ListenLoopback(common::runtime::IoExecutor());
  ASSERT_TRUE(taken.has_value());
  const uint16_t busy = (*taken)->LocalEndpoint().port();
  const uint16_t free_port = test::FreePort();
  ReCreateMixed(busy, tunnel_);
  ReCreateHTTP(free_port, tunnel_);
  auto lines = Loud();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("error Start Mixed(http+socks) server error: ")) << lines[0];
  EXPECT_EQ(GetPorts().MixedPort, 0);
  EXPECT_EQ(GetPorts().Port, free_port);
  (*taken)->Close();
  // The next call tries again.
  ReCreateMixed(busy, tunnel_);
  EXPECT_EQ(GetPorts().MixedPort, busy);
}

// A move that cannot bind keeps the running listener of every port kind serving where it was: to a
// port another socket holds (bound beside the old one), and to an address that cannot be bound on
// the same port (the old one steps aside for it and comes back).
TEST_F(Registry, FailedMoveKeepsTheOldListener) {
  struct Kind {
    std::string_view name;
    void (*recreate)(int, const constant::TunnelPtr&);
    int Ports::*port;
    std::string_view kept;
  };
  const Kind kinds[] = {
      {"http", &ReCreateHTTP, &Ports::Port, "HTTP proxy still listening at"},
      {"socks", &ReCreateSocks, &Ports::SocksPort, "SOCKS proxy still listening at"},
      {"mixed", &ReCreateMixed, &Ports::MixedPort, "Mixed(http+socks) proxy still listening at"},
      {"redir", &ReCreateRedir, &Ports::RedirPort, "Redirect proxy still listening at"},
      {"tproxy", &ReCreateTProxy, &Ports::TProxyPort, "TProxy server still listening at"},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    if (k.name == "tproxy" && ::geteuid() != 0) continue;  // transparent sockets need privilege
    SetAllowLan(false);
    const uint16_t p = test::FreePort();
    k.recreate(p, tunnel_);
    ASSERT_EQ(GetPorts().*k.port, p);
    Loud();
    auto taken = ferrox::tunnel::testing::ListenLoopback(common::runtime::IoExecutor());
    ASSERT_TRUE(taken.has_value());
    k.recreate((*taken)->LocalEndpoint().port(), tunnel_);
    auto lines = Loud();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.front().starts_with("error Start ")) << lines.front();
    EXPECT_EQ(lines.back(), fmt::format("warning {}: 127.0.0.1:{}", k.kept, p));
    EXPECT_EQ(GetPorts().*k.port, p);
    EXPECT_TRUE(RawClient(p).ok());
    (*taken)->Close();
    // The same port on an address this host does not have (a transparent socket binds any).
    if (k.name == "tproxy") {
      k.recreate(0, tunnel_);
      continue;
    }
    SetAllowLan(true);
    SetBindAddress("192.0.2.1");
    k.recreate(p, tunnel_);
    lines = Loud();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), fmt::format("warning {}: 127.0.0.1:{}", k.kept, p));
    EXPECT_EQ(GetPorts().*k.port, p);
    EXPECT_TRUE(RawClient(p).ok());
    SetBindAddress("*");
    k.recreate(0, tunnel_);
  }
}

TEST_F(Registry, TunnelsPatchedByTheirFourFields) {
  const uint16_t p = test::FreePort();
  config::Tunnel t;
  ASSERT_TRUE(t.UnmarshalYAML(common::yaml::Value(fmt::format("tcp/udp, 127.0.0.1:{}, example.com:80", p))).has_value());
  config::Tunnel other;
  auto st = other.UnmarshalYAML(
      Yaml(fmt::format("{{network: [tcp], address: '127.0.0.1:{}', target: 'a.example:1'}}", test::FreePort())));
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  PatchTunnel({t, other}, tunnel_);
  EXPECT_EQ(Loud().size(), 3u);
  // Reordered: nothing restarts.
  PatchTunnel({other, t}, tunnel_);
  EXPECT_TRUE(Loud().empty());
  // One proxy changed: exactly that tunnel's two listeners restart, with the proxy in its records.
  t.Proxy = "relay";
  PatchTunnel({other, t}, tunnel_);
  auto lines = Loud();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       fmt::format("info Tunnel(tcp/example.com:80) proxy relay listening at: 127.0.0.1:{}", p),
                       fmt::format("info Tunnel(udp/example.com:80) proxy relay listening at: 127.0.0.1:{}", p)}));
  RawClient c(p);
  ASSERT_TRUE(tunnel_->WaitFor(1));
  EXPECT_EQ(tunnel_->Records()[0]->SpecialProxy, "relay");
  // A bad target is logged and binds nothing.
  config::Tunnel bad{{"tcp"}, fmt::format("127.0.0.1:{}", test::FreePort()), "no-port", ""};
  PatchTunnel({bad}, tunnel_);
  lines = Loud();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "error Start tunnel no-port error: invalid target address no-port");
}

TEST_F(Registry, NamedInboundsPatched) {
  const uint16_t p = test::FreePort();
  auto make = [&](const std::string& extra) {
    auto l = ParseListener(Yaml(fmt::format("{{name: in, type: socks, listen: 127.0.0.1, port: {}{}}}", p, extra)));
    EXPECT_TRUE(l.has_value()) << l.error().Message();
    return *l;
  };
  auto first = make("");
  PatchInboundListeners({{"in", first}}, tunnel_, true);
  EXPECT_EQ(Loud(), std::vector<std::string>{fmt::format("info SOCKS[in] proxy listening at: 127.0.0.1:{}", p)});
  // Unchanged settings: the running entry stays, the new object is never started.
  PatchInboundListeners({{"in", make("")}}, tunnel_, true);
  EXPECT_TRUE(Loud().empty());
  // The kind is part of the comparison: mixed replaces socks.
  auto mixed = ParseListener(Yaml(fmt::format("{{name: in, type: mixed, listen: 127.0.0.1, port: {}}}", p)));
  PatchInboundListeners({{"in", *mixed}}, tunnel_, true);
  EXPECT_EQ(Loud(), std::vector<std::string>{fmt::format("info Mixed(http+socks)[in] proxy listening at: 127.0.0.1:{}", p)});
  // A restart that fails drops the entry, so the next patch with those settings starts it.
  auto taken = ferrox::tunnel::testing::ListenLoopback(common::runtime::IoExecutor());
  const uint16_t q = (*taken)->LocalEndpoint().port();
  auto on_q = [&] {
    return *ParseListener(Yaml(fmt::format("{{name: in, type: socks, listen: 127.0.0.1, port: {}, udp: false}}", q)));
  };
  // A move to a port another program holds leaves the running listener serving, and says so.
  PatchInboundListeners({{"in", on_q()}}, tunnel_, false);
  auto lines = Loud();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("error Listener in listen err: ")) << lines[0];
  EXPECT_EQ(lines[1], fmt::format("warning Listener in still listening at: 127.0.0.1:{}", p));
  EXPECT_TRUE(RawClient(p).ok());
  (*taken)->Close();
  PatchInboundListeners({{"in", on_q()}}, tunnel_, false);
  EXPECT_EQ(Loud(), std::vector<std::string>{fmt::format("info SOCKS[in] proxy listening at: 127.0.0.1:{}", q)});
  // Unlisted names are closed when asked.
  PatchInboundListeners({}, tunnel_, true);
  RawClient gone(q);
  EXPECT_FALSE(gone.ok());
}

TEST(ListenerParse, Errors) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{name: a, port: 1}", "missing type"},
      {"{name: a, type: 5}", "missing type"},
      {"{name: a, type: HTTP}", "unsupport proxy type: HTTP"},
      {"{name: a, type: http, listen: localhost}", ""},  // a host name is refused
      {"{name: a, type: http, port: '1-2-3'}", ""},
      {"{name: a, type: tunnel, target: 'x:1'}", ""},  // network is required
  };
  for (const auto& c : cases) {
    auto r = ParseListener(Yaml(c.yaml));
    ASSERT_FALSE(r.has_value()) << c.yaml;
    if (!c.error.empty()) EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(ListenerParse, AddressesAndEquality) {
  struct Case {
    std::string yaml;
    std::string raw;
  };
  const std::vector<Case> cases = {
      {"{name: a, type: http}", "0.0.0.0:0"},
      {"{name: a, type: http, listen: '::', port: 7890}", "[::]:7890"},
      {"{name: a, type: socks, listen: 127.0.0.1, port: '1000-1002,2000'}", "127.0.0.1:1000,127.0.0.1:1001,127.0.0.1:1002,127.0.0.1:2000"},
      {"{name: a, type: mixed, listen: 127.0.0.1, port: '2000-1998'}", "127.0.0.1:1998,127.0.0.1:1999,127.0.0.1:2000"},
      {"{name: a, type: redir, listen: 127.0.0.1, port: '1000/1001'}", "127.0.0.1:1000,127.0.0.1:1001"},
  };
  for (const auto& c : cases) {
    auto r = ParseListener(Yaml(c.yaml));
    ASSERT_TRUE(r.has_value()) << c.yaml << ": " << r.error().Message();
    EXPECT_EQ((*r)->RawAddress(), c.raw);
  }
  auto cfg = [](const std::string& y) { return (*ParseListener(Yaml(y)))->Config(); };
  // The listen default is written into the record.
  EXPECT_TRUE(cfg("{name: a, type: http}")->Equal(*cfg("{name: a, type: http, listen: 0.0.0.0}")));
  // Absent, empty and filled users differ, as does their order.
  EXPECT_FALSE(cfg("{name: a, type: http}")->Equal(*cfg("{name: a, type: http, users: []}")));
  EXPECT_FALSE(cfg("{name: a, type: http, users: [{username: x, password: y}, {username: z, password: w}]}")
                   ->Equal(*cfg("{name: a, type: http, users: [{username: z, password: w}, {username: x, password: y}]}")));
  EXPECT_FALSE(cfg("{name: a, type: socks}")->Equal(*cfg("{name: a, type: mixed}")));
}

TEST(ListenerConfig, TunnelEntry) {
  struct Case {
    std::string text;
    std::vector<std::string> network;
    std::string proxy;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"tcp/udp,127.0.0.1:5353,1.1.1.1:53", {"tcp", "udp"}, "", ""},
      {" udp , 127.0.0.1:5353 , 1.1.1.1:53 , relay ", {"udp"}, "relay", ""},
      {"tcp,127.0.0.1:5353", {}, "", "invalid tunnel config tcp,127.0.0.1:5353"},
      {"tcp,a:1,b:2,c,d", {}, "", "invalid tunnel config tcp,a:1,b:2,c,d"},
      {"TCP,a:1,b:2", {}, "", "invalid tunnel network TCP"},
      {"tcp,a:1,nohost", {}, "", "invalid tunnel target or address nohost"},
      {"tcp,a,b:2", {}, "", "invalid tunnel target or address a"},
  };
  for (const auto& c : cases) {
    config::Tunnel t;
    auto st = t.UnmarshalYAML(common::yaml::Value(c.text));
    if (!c.error.empty()) {
      ASSERT_FALSE(st.has_value()) << c.text;
      EXPECT_EQ(st.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(st.has_value()) << c.text;
    EXPECT_EQ(t.Network, c.network);
    EXPECT_EQ(t.Proxy, c.proxy);
  }
}

}  // namespace
}  // namespace ferrox::listener::registry_test
