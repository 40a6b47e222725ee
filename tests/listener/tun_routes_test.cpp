// Which traffic the TUN device's automatic routes capture, asked of the kernel itself (`ip route
// get`) in a namespace of the test's own: user, port and interface lists, strict routes and the
// engine's own mark, and nothing left behind after Close.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "component/dialer/settings.hpp"
#include "listener/fixture.hpp"
#include "listener/tun/tun.hpp"
#include "support/log_capture.hpp"
#include "support/netns.hpp"
#include "support/peer_process.hpp"

namespace ferrox::listener::tun {
namespace tun_routes_test {

using ferrox::testing::NetNs;

// A namespace whose default routes leave by the veth interface "out0"; "in0" stands for a LAN
// whose forwarded traffic the lists may name.
std::unique_ptr<NetNs> MakeNamespace() {
  auto ns = NetNs::Create("tunrt");
  if (!ns) return nullptr;
  const bool ok = ns->Exec(
      "ip link add out0 type veth peer name out0p && ip link set out0p up && ip addr add 10.77.0.2/24 dev out0 && ip link set out0 up && "
      "ip route add default via 10.77.0.1 && "
      "ip -6 addr add 2001:db8:77::2/64 dev out0 nodad && ip -6 route add default via 2001:db8:77::1 && "
      "ip link add in0 type veth peer name in0p && ip link set in0p up && ip addr add 10.78.0.1/24 dev in0 && ip link set in0 up && "
      "sysctl -qw net.ipv4.ip_forward=1");
  return ok ? std::move(ns) : nullptr;
}

// The device `ip route get` picks for the lookup described by `args`, or "unreachable".
std::string RouteOf(const NetNs& ns, const std::string& args) {
  auto r = test::Shell(fmt::format("ip netns exec {} ip {} 2>&1", ns.Name(), args));
  if (r.out.find("unreachable") != std::string::npos) return "unreachable";
  const size_t dev = r.out.find(" dev ");
  if (r.status != 0 || dev == std::string::npos) return "error: " + r.out;
  const size_t start = dev + 5;
  return r.out.substr(start, r.out.find(' ', start) - start);
}

config::Tun Record() {
  config::Tun rec;
  rec.Options.Enable = true;
  rec.Options.Stack = constant::TUNStack::kSystem;
  rec.Options.AutoRoute = true;
  rec.Options.AutoDetectInterface = false;
  rec.Options.DNSHijack = {};
  rec.Inet4Address = {common::net::Prefix::Parse("198.18.0.1/30").value()};
  return rec;
}

struct Lookup {
  const char* args;
  const char* device;
};

void ExpectRoutes(const NetNs& ns, std::initializer_list<Lookup> lookups) {
  for (const Lookup& l : lookups) EXPECT_EQ(RouteOf(ns, l.args), l.device) << l.args;
}

TEST(TunRoutes, ExclusionsStrictRouteAndOwnMark) {
  auto ns = MakeNamespace();
  FERROX_REQUIRE_NETNS(ns);
  ASSERT_EQ(component::dialer::RoutingMark(), 0);
  auto rec = Record();
  auto& o = rec.Options;
  o.StrictRoute = true;
  o.ExcludeUID = std::vector<uint32_t>{1000};
  o.ExcludeUIDRange = std::vector<std::string>{"3000:3999"};
  o.ExcludeDstPort = std::vector<uint16_t>{22};
  o.ExcludeSrcPortRange = std::vector<std::string>{"5000:5001"};
  o.ExcludeInterface = std::vector<std::string>{"in0"};
  rec.Options.RouteExcludeAddress = std::vector<common::net::Prefix>{common::net::Prefix::Parse("172.31.0.0/16").value()};
  // The scope lasts to the end: Close removes the rules through sockets of this namespace.
  NetNs::Scope in(*ns);
  ASSERT_TRUE(in.ok());
  auto l = Listener::New(std::make_shared<listener::testing::RecordingTunnel>(), {}, rec);
  ASSERT_TRUE(l) << l.error().Message();
  // Strict routes: the engine's own sockets carry the output mark while the listener runs.
  EXPECT_EQ(component::dialer::RoutingMark(), 8228);
  ExpectRoutes(*ns, {
                        {"route get 192.0.2.1", "tessarin"},
                        {"route get 192.0.2.1 uid 1001", "tessarin"},
                        {"route get 192.0.2.1 uid 1000", "out0"},
                        {"route get 192.0.2.1 uid 3500", "out0"},
                        {"route get 192.0.2.1 ipproto tcp dport 22", "out0"},
                        {"route get 192.0.2.1 ipproto tcp dport 80", "tessarin"},
                        {"route get 192.0.2.1 ipproto tcp sport 5001 dport 80", "out0"},
                        {"route get 172.31.9.9", "out0"},
                        {"route get 192.0.2.1 from 10.78.0.9 iif in0", "out0"},
                        {"route get 192.0.2.1 mark 8228", "out0"},
                        // No IPv6 address on the device: IPv6 does not leave by out0 either.
                        {"-6 route get 2001:db8::1", "unreachable"},
                        {"-6 route get 2001:db8::1 mark 8228", "out0"},
                    });
  EXPECT_FALSE((*l)->Close());
  EXPECT_EQ(component::dialer::RoutingMark(), 0);
  EXPECT_EQ(test::Shell(fmt::format("ip netns exec {} ip rule show | grep -c -v -E 'lookup (local|main|default)'",
                                    ns->Name()))
                .out,
            "0\n");
  ExpectRoutes(*ns, {{"route get 192.0.2.1", "out0"}, {"-6 route get 2001:db8::1", "out0"}});
}

TEST(TunRoutes, IncludeListsSelectWhatEnters) {
  auto ns = MakeNamespace();
  FERROX_REQUIRE_NETNS(ns);
  auto rec = Record();
  rec.Options.IncludeUIDRange = std::vector<std::string>{"2000:2999"};
  rec.Options.IncludeInterface = std::vector<std::string>{"in0"};
  // The scope lasts to the end: Close removes the rules through sockets of this namespace.
  NetNs::Scope in(*ns);
  ASSERT_TRUE(in.ok());
  auto l = Listener::New(std::make_shared<listener::testing::RecordingTunnel>(), {}, rec);
  ASSERT_TRUE(l) << l.error().Message();
  ExpectRoutes(*ns, {
                        {"route get 192.0.2.1 uid 2500", "tessarin"},
                        {"route get 192.0.2.1 uid 0", "out0"},
                        {"route get 192.0.2.1 from 10.78.0.9 iif in0", "tessarin"},
                        // A socket bound elsewhere leaves there.
                        {"route get 192.0.2.1 uid 2500 oif out0", "out0"},
                        // Without an IPv6 device address, IPv6 is left alone.
                        {"-6 route get 2001:db8::1", "out0"},
                    });
  EXPECT_FALSE((*l)->Close());
}

// With automatic routes the listener watches the default interface: a change and a loss are
// logged as they happen in the namespace.
TEST(TunMonitor, DefaultInterfaceChangesAreLogged) {
  auto ns = MakeNamespace();
  FERROX_REQUIRE_NETNS(ns);
  ferrox::testing::LogCapture logs;
  NetNs::Scope in(*ns);
  ASSERT_TRUE(in.ok());
  auto l = Listener::New(std::make_shared<listener::testing::RecordingTunnel>(), {}, Record());
  ASSERT_TRUE(l) << l.error().Message();
  ASSERT_TRUE(ns->Exec("ip route replace default via 10.78.0.2 dev in0 && ip -6 route del default"));
  EXPECT_TRUE(logs.WaitFor("[TUN] default interface changed by monitor, => in0", 1, std::chrono::seconds(20)))
      << logs.Text();
  ASSERT_TRUE(ns->Exec("ip route del default"));
  EXPECT_TRUE(logs.WaitFor("[TUN] default interface lost by monitor", 1, std::chrono::seconds(20))) << logs.Text();
  EXPECT_FALSE((*l)->Close());
}

}  // namespace tun_routes_test
}  // namespace ferrox::listener::tun
