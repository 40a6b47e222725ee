// Which traffic the TUN device's automatic routes capture, asked of the kernel itself (`ip route
// get`) in a namespace of the test's own: user, port and interface lists, strict routes and the
// engine's own mark, and nothing left behind after Close. Then the packet filter's part, with real
// packets: hardware-address lists for forwarded traffic, strict routes refusing sockets bound to
// another interface, and the rules of a process that died removed by the next listener.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

// The policy rules and filter chains of ours still in the namespace ("" when none).
std::string Leftovers(const NetNs& ns) {
  return test::Shell(fmt::format("ip netns exec {0} sh -c 'ip rule show; ip -6 rule show; iptables-save; ip6tables-save' "
                                 "| grep -E 'FERROX|^9000|^9001'",
                                 ns.Name()))
      .out;
}

TEST(TunRoutes, ExclusionsStrictRouteAndOwnMark) {
  FERROX_REQUIRE_PROGRAM("iptables");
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
  EXPECT_EQ(Leftovers(*ns), "");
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

// Sends one datagram to `dst` port 9 from a socket of the calling thread's namespace, bound to
// `device` when given and carrying `mark` when non-zero; the errno, or 0 when it was sent.
int SendErrno(const char* dst, const char* device, uint32_t mark) {
  sockaddr_storage to{};
  socklen_t len = 0;
  const bool v6 = std::string_view(dst).find(':') != std::string_view::npos;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&to);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(9);
    ::inet_pton(AF_INET6, dst, &a->sin6_addr);
    len = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&to);
    a->sin_family = AF_INET;
    a->sin_port = htons(9);
    ::inet_pton(AF_INET, dst, &a->sin_addr);
    len = sizeof(*a);
  }
  const int fd = ::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int err = 0;
  if (device && ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device, std::strlen(device)) != 0) err = errno;
  if (!err && mark && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) != 0) err = errno;
  if (!err && ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), len) != 1) err = errno;
  ::close(fd);
  return err;
}

// Strict routes hold back what leaves by another interface although the routes send it into the
// device: a socket bound to that interface (for IPv4 the kernel sends it out there even when no
// route serves it). The engine's mark, excluded destinations and the interface's own link still
// pass; without strict routes the bound socket leaks.
TEST(TunRoutes, StrictRouteRefusesSocketsBoundElsewhere) {
  FERROX_REQUIRE_PROGRAM("iptables");
  auto ns = MakeNamespace();
  FERROX_REQUIRE_NETNS(ns);
  NetNs::Scope in(*ns);
  ASSERT_TRUE(in.ok());
  struct Case {
    const char* dst;
    const char* device;
    uint32_t mark;
    int strict_errno;  // with strict routes
    int plain_errno;   // without
  };
  const Case cases[] = {
      {"192.0.2.1", "out0", 0, EPERM, 0},
      {"192.0.2.1", "out0", 8228, 0, 0},
      {"192.0.2.1", nullptr, 0, 0, 0},  // into the device
      {"172.31.9.9", "out0", 0, 0, 0},  // excluded
      {"224.0.0.251", "out0", 0, 0, 0},
      {"2001:db8::1", "out0", 0, EPERM, 0},
      {"2001:db8::1", nullptr, 0, 0, 0},
      {"2001:db8::1", "out0", 8228, 0, 0},
      {"ff02::1", "out0", 0, 0, 0},
  };
  for (const bool strict : {true, false}) {
    auto rec = Record();
    rec.Options.StrictRoute = strict;
    rec.Options.Inet6Address = std::vector<Prefix>{Prefix::Parse("fdfe:dcba:9876::1/126").value()};
    rec.Options.RouteExcludeAddress = std::vector<Prefix>{Prefix::Parse("172.31.0.0/16").value()};
    auto l = Listener::New(std::make_shared<listener::testing::RecordingTunnel>(), {}, rec);
    ASSERT_TRUE(l) << l.error().Message();
    for (const Case& c : cases) {
      EXPECT_EQ(SendErrno(c.dst, c.device, c.mark), strict ? c.strict_errno : c.plain_errno)
          << c.dst << " bound to " << (c.device ? c.device : "none") << " mark " << c.mark << " strict " << strict;
    }
    EXPECT_FALSE((*l)->Close());
    EXPECT_EQ(Leftovers(*ns), "");
  }
}

// Forwarded traffic by the sender's hardware address: a LAN host behind in0 sends one datagram
// under each of three addresses. Only the included one enters the device; the excluded one and
// one on neither list (the include list selects) leave by the main table.
TEST(TunRoutes, HardwareAddressListsChooseForwardedTraffic) {
  FERROX_REQUIRE_PROGRAM("iptables");
  auto ns = MakeNamespace();
  FERROX_REQUIRE_NETNS(ns);
  auto lan = NetNs::Create("tunlan");
  FERROX_REQUIRE_NETNS(lan);
  ASSERT_TRUE(ns->Exec(fmt::format("ip link set in0p netns {}", lan->Name())));
  ASSERT_TRUE(
      lan->Exec("ip link set in0p up && ip addr add 10.78.0.9/24 dev in0p && ip route add default via 10.78.0.1"));
  auto t = std::make_shared<listener::testing::RecordingTunnel>();
  t->keep_packets = true;
  auto rec = Record();
  rec.Options.IncludeMACAddress = std::vector<std::string>{"02:00:00:00:00:0B"};
  rec.Options.ExcludeMACAddress = std::vector<std::string>{"02:00:00:00:00:0a"};
  NetNs::Scope in(*ns);
  ASSERT_TRUE(in.ok());
  auto l = Listener::New(t, {}, rec);
  ASSERT_TRUE(l) << l.error().Message();
  // The included sender goes last: once its datagram is in, the others would have been too.
  for (const char* mac : {"02:00:00:00:00:0a", "02:00:00:00:00:0c", "02:00:00:00:00:0b"}) {
    ASSERT_TRUE(lan->Exec(fmt::format("ip link set in0p address {}", mac)));
    NetNs::Scope host(*lan);
    ASSERT_TRUE(host.ok());
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
    EXPECT_EQ(::sendto(fd, mac, std::strlen(mac), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(std::strlen(mac)));
    ::close(fd);
  }
  ASSERT_TRUE(t->WaitFor(1));
  const auto packets = t->Packets();
  ASSERT_EQ(packets.size(), 1u);
  const auto data = packets[0]->Data();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.data()), data.size()), "02:00:00:00:00:0b");
  EXPECT_EQ(t->Records()[0]->SourceAddress().rfind("10.78.0.9:", 0), 0u);
  EXPECT_FALSE((*l)->Close());
  EXPECT_EQ(Leftovers(*ns), "");
}

// Routes never removed, as after a crash; kept reachable so that the leak checker stays quiet.
platform::tun::Routes* abandoned = nullptr;

// A process that died with its routes installed leaves its policy rules and filter chains behind
// (its device, and the routes on it, go with it). The next listener on the same table removes
// them before it installs its own, so that after it stops nothing is left.
TEST(TunRoutes, WhatADeadListenerLeftIsRemoved) {
  FERROX_REQUIRE_PROGRAM("iptables");
  auto ns = MakeNamespace();
  FERROX_REQUIRE_NETNS(ns);
  NetNs::Scope in(*ns);
  ASSERT_TRUE(in.ok());
  auto rec = Record();
  rec.Options.StrictRoute = true;
  rec.Options.ExcludeMACAddress = std::vector<std::string>{"02:00:00:00:00:0a"};
  {
    const platform::tun::DeviceOptions dev{.name = "dead0", .inet4 = rec.Inet4Address};
    auto device = platform::tun::Device::Open(dev);
    ASSERT_TRUE(device) << device.error().Message();
    platform::tun::RouteOptions ro;
    ro.strict_route = true;
    auto routes = platform::tun::Routes::Install(**device, dev, ro);
    ASSERT_TRUE(routes) << routes.error().Message();
    abandoned = routes->release();
  }
  ASSERT_NE(Leftovers(*ns), "");
  auto l = Listener::New(std::make_shared<listener::testing::RecordingTunnel>(), {}, rec);
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_FALSE((*l)->Close());
  EXPECT_EQ(Leftovers(*ns), "");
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
