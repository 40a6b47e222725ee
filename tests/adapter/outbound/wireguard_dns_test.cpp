// The wireguard proxy type's own name resolution (`remote-dns-resolve` with `dns`): a dnsmasq on
// the far side of a wireguard-go peer knows names nobody else does, and a dial by such a name
// reaches the echo server behind the peer, its query sent through the tunnel itself; a name with an
// IPv4 address that never answers and an IPv6 address that does is reached by racing the two.
// Dropping the adapter frees it (the resolver it owns holds no strong path back).
#include <gtest/gtest.h>

#include "adapter/outbound/wireguard.hpp"
#include "adapter/parser.hpp"
#include "common/yaml/value.hpp"
#include "config/parse_stages.hpp"
#include "dns/nameserver_parser.hpp"
#include "support/adapter_dial.hpp"
#include "support/co_run.hpp"
#include "support/settings_edit.hpp"
#include "support/wireguard_peer.hpp"

namespace ferrox::adapter::outbound {
namespace {

using ferrox::testing::NetNs;
namespace wg = transport::wireguard;

TEST(WireGuardDns, DialsANameOnlyTheTunnelsServerKnows) {
  for (const char* p : {"wireguard-go", "wg", "socat", "dnsmasq"}) FERROX_REQUIRE_PROGRAM(p);
  auto ns = NetNs::Create("wgdns");
  FERROX_REQUIRE_NETNS(ns != nullptr);
  // The parser the configuration installs when it is part of the program.
  dns::SetNameServerParser([](const std::vector<std::string>& s) { return config::ParseNameServer(s, false, false); });

  const wg::KeyPair client = wg::KeyPair::Generate(), server = wg::KeyPair::Generate();
  test::WireGuardGoPeer peer(*ns, server, client.pub);
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(ns->Exec("wg set " + peer.dev() + " peer " + test::WgB64(client.pub) +
                       " allowed-ips 10.77.0.2/32,fd77::2/128 && ip -6 addr add fd77::1/64 dev " + peer.dev() +
                       " nodad"));
  test::PeerProcess echo({"ip", "netns", "exec", ns->Name(), "socat", "TCP4-LISTEN:7000,reuseaddr,fork", "EXEC:cat"});
  test::PeerProcess echo6({"ip", "netns", "exec", ns->Name(), "socat", "TCP6-LISTEN:7001,reuseaddr,fork", "EXEC:cat"});
  // 10.77.0.9 is nobody: a SYN to it goes unanswered.
  test::PeerProcess dnsmasq({"ip", "netns", "exec", ns->Name(), "dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts",
                             "--conf-file=/dev/null", "--port=53", "--listen-address=10.77.0.1", "--bind-interfaces",
                             "--address=/only.tunnel.test/10.77.0.1",
                             "--local-ttl=300", "--host-record=raced.tunnel.test,10.77.0.9,fd77::1"});
  ASSERT_TRUE(ferrox::testing::WaitFor(
      [&] { return ns->Exec("ss -ltn | grep -q :7000 && ss -ltn | grep -q :7001 && ss -lun | grep -q 10.77.0.1:53"); },
      std::chrono::seconds(20)));

  ferrox::testing::CoRunner run;
  test::NetNsUdpRelay relay(run.executor(), *ns, test::kWgPeerPort);
  auto yaml = common::yaml::Parse(fmt::format(
      "{{name: wg, type: wireguard, server: 127.0.0.1, port: {}, ip: 10.77.0.2, ipv6: 'fd77::2', private-key: '{}', public-key: '{}', "
      "udp: true, remote-dns-resolve: true, dns: [10.77.0.1]}}",
      relay.Port(), test::WgB64(client.priv), test::WgB64(server.pub)));
  ASSERT_TRUE(yaml);
  auto proxy = ParseProxy(*yaml, {});
  ASSERT_TRUE(proxy) << proxy.error().Message();
  std::weak_ptr<constant::ProxyAdapter> weak = (*proxy)->Adapter();

  // Names get AAAA records only with the engine's IPv6 on. The resolver waits 100 ms past the A
  // answer for the AAAA one; through the tunnel under the sanitizers that answer may come later and
  // only reach the cache, so a dial by the raced name may try once more (a dial that picks one
  // address alone never gets there: it takes the IPv4 one).
  const bool ipv6_was = constant::ReadSettings([](const constant::Settings& s) { return s.ipv6; });
  ferrox::testing::SetSetting(&constant::Settings::ipv6, true);
  struct Case {
    const char* dest;
    const char* peer;  // the address the connection reached
    int tries;
  };
  for (const Case c : {Case{"only.tunnel.test:7000", "10.77.0.1:7000", 1},
                       Case{"raced.tunnel.test:7001", "[fd77::1]:7001", 3}}) {
    SCOPED_TRACE(c.dest);
    run.Run([&]() -> Task<void> {
      Result<constant::ConnPtr> conn = Error::New("not dialled");
      for (int i = 0; i < c.tries && !conn; ++i) {
        auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), std::chrono::seconds(8));
        conn = co_await test::Dial((*proxy)->Adapter(), test::Dest(c.dest), ctx);
        cancel();
      }
      if (!conn) {
        ADD_FAILURE() << conn.error().Message();
        co_return;
      }
      EXPECT_EQ((*conn)->RemoteAddr().String(), c.peer);
      EXPECT_EQ(co_await test::EchoOnce(*conn, test::AllBytes()), test::AllBytes());
      (*conn)->Close();
    }(), std::chrono::seconds(60));
  }
  ferrox::testing::SetSetting(&constant::Settings::ipv6, ipv6_was);
  (*proxy)->Adapter()->Close();
  proxy->reset();
  EXPECT_TRUE(ferrox::testing::WaitFor([&] { return weak.expired(); }, std::chrono::seconds(20)));
}

}  // namespace
}  // namespace ferrox::adapter::outbound
