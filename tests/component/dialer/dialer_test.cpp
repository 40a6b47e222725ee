#include "component/dialer/dialer.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/net/netip.hpp"
#include "component/dialer/settings.hpp"
#include "component/dialer/tfo_conn.hpp"
#include "component/resolver/host_value.hpp"
#include "context/context.hpp"
#include "support/co_run.hpp"
#include "support/dns_edit.hpp"
#include "support/netns.hpp"
#include "support/settings_edit.hpp"

namespace ferrox::component::dialer {
namespace {

using ferrox::testing::NetNs;

// A client namespace with one veth path to a server namespace that serves 10.9.0.1 and fd00:9::1
// on port 7000 (10.9.0.2 and fd00:9::2 refuse), and two destinations whose SYNs vanish: 10.8.0.1
// and fd00:8::1 are routed to a neighbour whose permanent MAC nobody has.
class DialerNet : public ::testing::Test {
 protected:
  void SetUp() override {
    cli_ = NetNs::Create("dcli");
    srv_ = NetNs::Create("dsrv");
    FERROX_REQUIRE_NETNS(cli_ && srv_);
    ASSERT_TRUE(ferrox::testing::Sh("ip link add c0 netns " + cli_->Name() + " type veth peer name s0 netns " + srv_->Name()));
    ASSERT_TRUE(cli_->Exec("ip addr add 10.1.0.1/24 dev c0 && ip -6 addr add fd00:1::1/64 dev c0 nodad && ip link set c0 up"));
    ASSERT_TRUE(srv_->Exec("ip addr add 10.1.0.2/24 dev s0 && ip -6 addr add fd00:1::2/64 dev s0 nodad && ip link set s0 up"));
    ASSERT_TRUE(srv_->Exec("ip addr add 10.9.0.1/32 dev lo && ip addr add 10.9.0.2/32 dev lo && "
                           "ip -6 addr add fd00:9::1/128 dev lo && ip -6 addr add fd00:9::2/128 dev lo"));
    ASSERT_TRUE(cli_->Exec("ip route add 10.9.0.0/24 via 10.1.0.2 && ip -6 route add fd00:9::/64 via fd00:1::2 && "
                           "ip neigh add 10.1.0.99 lladdr 02:00:00:00:00:99 dev c0 nud permanent && "
                           "ip -6 neigh add fd00:1::99 lladdr 02:00:00:00:00:99 dev c0 nud permanent && "
                           "ip route add 10.8.0.0/24 via 10.1.0.99 && ip -6 route add fd00:8::/64 via fd00:1::99"));
    ASSERT_TRUE(cli_->Exec("sysctl -qw net.ipv4.tcp_fastopen=519") && srv_->Exec("sysctl -qw net.ipv4.tcp_fastopen=519"));
    {
      NetNs::Scope in(*srv_);
      listen4_ = Listen(AF_INET, "10.9.0.1", 7000);
      listen6_ = Listen(AF_INET6, "fd00:9::1", 7000);
      tfo_listener_ = Listen(AF_INET, "10.9.0.1", 7100, /*fast_open=*/true);
    }
    auto t = std::make_shared<resolver::HostsTrie>();
    auto add = [&](const char* name, std::vector<std::string> ips) {
      ASSERT_FALSE(t->Insert(name, *resolver::NewHostValue(ips)));
    };
    add("serial.test", {"10.9.0.2", "10.9.0.1"});
    add("refuse.test", {"10.9.0.2", "fd00:9::2"});
    add("parallel.test", {"10.8.0.1", "10.9.0.1"});
    add("race.test", {"10.8.0.1", "fd00:9::1"});
    add("prefer6.test", {"10.9.0.1", "fd00:8::1"});
    add("only6.test", {"fd00:9::1"});
    add("10.9.0.3", {"10.9.0.1"});  // an entry under an address's text
    ferrox::testing::EditDns([&](resolver::DnsState& s) { s.hosts = resolver::Hosts(t); });
  }
  void TearDown() override {
    for (int fd : {listen4_, listen6_, tfo_listener_}) {
      if (fd >= 0) ::close(fd);
    }
    ferrox::testing::ResetDns();
    ferrox::testing::SetSetting(&constant::Settings::tcp_concurrent, false);
  }

  static int Listen(int family, const char* ip, uint16_t port, bool fast_open = false) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto ap = *common::net::AddrPort::Parse(common::net::JoinHostPort(ip, std::to_string(port)));
    auto ep = asio::ip::tcp::endpoint(ap.addr.ToAsio(), port);
    EXPECT_EQ(::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())), 0) << ip;
    if (fast_open) {
      int qlen = 16;
      EXPECT_EQ(::setsockopt(fd, IPPROTO_TCP, TCP_FASTOPEN, &qlen, sizeof(qlen)), 0);
    }
    EXPECT_EQ(::listen(fd, 64), 0);
    return fd;
  }

  // Runs one dial (to a host:port text or a Destination) in the client namespace on this thread;
  // the context is cancelled as soon as the dial returns, so losing attempts toward the silent
  // destinations end too.
  template <typename Target = std::string>
  Result<ConnPtr> Dial(std::string network, Target address, std::vector<Option> options = {}) {
    NetNs::Scope in(*cli_);
    EXPECT_TRUE(in.ok());
    auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), 20s);
    Result<ConnPtr> out = Error::New("not run");
    io_.restart();
    ferrox::testing::Spawn(
        io_,
        [&, ctx = ctx, cancel = cancel]() -> Task<void> {
          out = co_await DialContext(ctx, network, address, options);
          cancel();
        });
    io_.run();
    if (out) {
      keep_.push_back(*out);
    }
    return out;
  }

  static std::string Remote(const Result<ConnPtr>& c) { return c ? (*c)->RemoteAddr().String() : c.error().Message(); }

  asio::io_context io_;  // outlives the connections kept below
  std::unique_ptr<NetNs> cli_, srv_;
  int listen4_ = -1, listen6_ = -1, tfo_listener_ = -1;
  std::vector<ConnPtr> keep_;
};

TEST_F(DialerNet, SerialTriesInOrderAndJoinsFailures) {
  EXPECT_EQ(Remote(Dial("tcp4", "serial.test:7000")), "10.9.0.1:7000");
  auto both = Dial("tcp4", "10.9.0.2:7000");
  ASSERT_FALSE(both);
  EXPECT_NE(both.error().Message().find("connection refused"), std::string::npos) << both.error().Message();
  EXPECT_EQ(Dial("ip", "serial.test:7000").error().Message(), "invalided network stack");
  auto unresolvable = Dial("ip", "nowhere.invalid:7000");
  EXPECT_EQ(unresolvable.error().Message().rfind("dns resolve failed: ", 0), 0u) << unresolvable.error().Message();
  EXPECT_FALSE(Dial("tcp", "serial.test")) << "no port";
}

TEST_F(DialerNet, ParallelDoesNotWaitForTheSilentDestination) {
  ferrox::testing::SetSetting(&constant::Settings::tcp_concurrent, true);
  EXPECT_EQ(Remote(Dial("tcp4", "parallel.test:7000")), "10.9.0.1:7000");
}

TEST_F(DialerNet, DualStackRace) {
  // No preference: both families are primary; the IPv4 destination never answers.
  EXPECT_EQ(Remote(Dial("tcp", "race.test:7000")), "[fd00:9::1]:7000");
  // Preference 6 with a silent IPv6 destination: the IPv4 connection is held and returned at a
  // fallback tick.
  EXPECT_EQ(Remote(Dial("tcp", "prefer6.test:7000", {WithPreferIPv6()})), "10.9.0.1:7000");
  // Preference 4 with only IPv6 addresses: the lone fallback racer's success is returned when it
  // finishes.
  EXPECT_EQ(Remote(Dial("tcp", "only6.test:7000", {WithPreferIPv4()})), "[fd00:9::1]:7000");
  // Both families fail: the preferred family's failure comes first.
  auto failed = Dial("tcp", "refuse.test:7000", {WithPreferIPv6()});
  ASSERT_FALSE(failed);
  const auto& joined = failed.error().Joined();
  ASSERT_EQ(joined.size(), 2u) << failed.error().Message();
  EXPECT_EQ(joined[0].Message().rfind("connect failed: ", 0), 0u);
  EXPECT_NE(joined[0].Message().find("fd00:9::2"), std::string::npos) << joined[0].Message();
  EXPECT_NE(joined[1].Message().find("10.9.0.2"), std::string::npos) << joined[1].Message();
  // One family alone has no race, and its failure reads as a raced family's.
  auto lone = Dial("tcp", "10.9.0.2:7000");
  ASSERT_FALSE(lone);
  EXPECT_EQ(lone.error().Message().rfind("connect failed: ", 0), 0u) << lone.error().Message();
  // Option network 6 turns "tcp" into "tcp6" with an IPv6-only lookup.
  EXPECT_EQ(Remote(Dial("tcp", "[fd00:9::1]:7000", {WithOnlySingleStack(false)})), "dns resolve failed: ipv6 disabled");
  ferrox::testing::SetSetting(&constant::Settings::ipv6, true);
  EXPECT_EQ(Remote(Dial("tcp", "[fd00:9::1]:7000", {WithOnlySingleStack(false)})), "[fd00:9::1]:7000");
  ferrox::testing::SetSetting(&constant::Settings::ipv6, false);
}

// A destination taken apart dials as its host:port text does: the same hosts step (an entry under
// an address's text applies to that address), the same addresses, ports and errors.
TEST_F(DialerNet, DestinationDialsAsItsText) {
  ferrox::testing::SetSetting(&constant::Settings::ipv6, true);
  auto ip = [](const char* text) { return *common::net::IPAddr::TryParse(text); };
  struct Case {
    std::string text;
    Destination destination;
    std::string want;  // the remote address, or a part of the error
    std::vector<Option> options = {};
  } cases[] = {
      {"serial.test:7000", {.host = "serial.test", .port = 7000}, "10.9.0.1:7000"},
      {"10.9.0.1:7000", {.ip = ip("10.9.0.1"), .port = 7000}, "10.9.0.1:7000"},
      {"10.9.0.3:7000", {.ip = ip("10.9.0.3"), .port = 7000}, "10.9.0.1:7000"},
      {"[fd00:9::1]:7000", {.ip = ip("fd00:9::1"), .port = 7000}, "[fd00:9::1]:7000"},
      {"[::ffff:10.9.0.1]:7000", {.ip = ip("::ffff:10.9.0.1"), .port = 7000}, "10.9.0.1:7000"},
      {"10.9.0.1:7001", {.ip = ip("10.9.0.1"), .port = 7001}, "dial tcp 10.9.0.1:7001: connect: connection refused"},
      {"nowhere.invalid:7000", {.host = "nowhere.invalid", .port = 7000}, "dns resolve failed: couldn't find ip"},
      {"[fd00:9::1]:7000", {.ip = ip("fd00:9::1"), .port = 7000}, "dns resolve failed: ip version error",
       {WithOnlySingleStack(true)}},
      {"10.9.0.1:7000", {.ip = ip("10.9.0.1"), .port = 7000}, "dns resolve failed: ip version error",
       {WithOnlySingleStack(false)}},
      {"10.9.0.1:7000", {.ip = ip("10.9.0.1"), .port = 7000}, "10.9.0.1:7000", {WithOnlySingleStack(true)}},
      {"10.9.0.1:7001", {.ip = ip("10.9.0.1"), .port = 7001}, "dial tcp4 10.9.0.1:7001: connect: connection refused",
       {WithOnlySingleStack(true)}},
      {"[fd00:9::2]:7000", {.ip = ip("fd00:9::2"), .port = 7000}, "connection refused", {WithOnlySingleStack(false)}},
      {"[fd00:9::1%c0]:7000", {.ip = ip("fd00:9::1%c0"), .port = 7000}, "fd00:9::1"},
      {"[::ffff:10.9.0.1%c0]:7000", {.ip = ip("::ffff:10.9.0.1%c0"), .port = 7000}, "10.9.0.1:7000"},
      {"10.9.0.1:7000", {.ip = ip("10.9.0.1"), .port = 7000}, "interface not found", {WithInterface("nope0")}},
      {"x]:7000", {.host = "x]", .port = 7000}, "address x]:7000: unexpected ']' in address"},
      {"[a:[b]:7000", {.host = "a:[b", .port = 7000}, "address [a:[b]:7000: unexpected '[' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string from_text = Remote(Dial("tcp", c.text, c.options));
    EXPECT_NE(from_text.find(c.want), std::string::npos) << from_text;
    EXPECT_EQ(Remote(Dial("tcp", c.destination, c.options)), from_text);
  }
  // With IPv6 off an IPv6 address is no answer for both families, and none for IPv6 alone.
  ferrox::testing::SetSetting(&constant::Settings::ipv6, false);
  for (const auto& [options, want] : {std::pair{std::vector<Option>{}, "dns resolve failed: ip version error"},
                                      std::pair{std::vector<Option>{WithOnlySingleStack(false)},
                                                "dns resolve failed: ipv6 disabled"}}) {
    EXPECT_EQ(Remote(Dial("tcp", "[fd00:9::1]:7000", options)), want);
    EXPECT_EQ(Remote(Dial("tcp", Destination{.ip = ip("fd00:9::1"), .port = 7000}, options)), want);
  }
}

TEST_F(DialerNet, DialedConnectionsCarryKeepAlive) {
  auto c = Dial("tcp4", "10.9.0.1:7000");
  ASSERT_TRUE(c) << c.error().Message();
  int fd = (*c)->NativeHandle();
  ASSERT_GE(fd, 0);
  int v = 0;
  socklen_t len = sizeof(v);
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, &len), 0);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &v, &len), 0);
  EXPECT_EQ(v, 15);
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &v, &len), 0);
  EXPECT_EQ(v, 9);
}

TEST_F(DialerNet, FastOpenPutsTheFirstWriteIntoTheSyn) {
  if (TfoUnavailable.load()) GTEST_SKIP() << "fast open disabled on this kernel";
  NetNs::Scope in(*cli_);
  asio::io_context& io = io_;
  io.restart();
  std::string payload(300, 'x');
  bool pending_before = false;
  std::string local_before;
  IoResult wrote;
  ferrox::testing::Spawn(
      io,
      [&]() -> Task<void> {
        // (a braced option list inside co_await trips g++ 12)
        std::vector<Option> tfo{WithTFO(true)};
        auto c = co_await DialContext(nullptr, "tcp4", "10.9.0.1:7100", tfo);
        if (!c) co_return;
        pending_before = (*c)->NeedHandshake().value_or(false);
        local_before = (*c)->LocalAddr().String();
        EXPECT_FALSE((*c)->SetDeadline(common::net::DeadlineAfter(5s)));
        wrote = co_await (*c)->Write(payload);
        keep_.push_back(*c);
      });
  io.run();
  EXPECT_TRUE(pending_before);
  EXPECT_EQ(local_before, common::net::Addr::Tcp({}).String());
  ASSERT_FALSE(wrote.err) << wrote.err.Message();
  EXPECT_EQ(wrote.n, 300u);

  pollfd p{tfo_listener_, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  int a = ::accept4(tfo_listener_, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(a, 0);
  tcp_info info{};
  socklen_t len = sizeof(info);
  ASSERT_EQ(::getsockopt(a, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
  EXPECT_TRUE(info.tcpi_options & TCPI_OPT_SYN_DATA) << "the accepted socket reports data in the SYN";
  std::string got(300, '\0');
  size_t n = 0;
  while (n < got.size()) {
    pollfd r{a, POLLIN, 0};
    if (::poll(&r, 1, 5000) != 1) break;
    ssize_t k = ::read(a, got.data() + n, got.size() - n);
    if (k <= 0) break;
    n += static_cast<size_t>(k);
  }
  EXPECT_EQ(got, payload);
  ::close(a);
}

}  // namespace
}  // namespace ferrox::component::dialer

namespace ferrox::component::dialer {
namespace {

TEST(ListenPacket, BindsOnlyTowardNonLoopbackPeers) {
  asio::io_context io;
  ferrox::testing::SetSetting(&constant::Settings::interface_name, "nope0");
  Result<PacketConnPtr> loop = Error::New("not run"), away = Error::New("not run");
  ferrox::testing::Spawn(
      io,
      [&]() -> Task<void> {
        std::vector<Option> reuse{WithAddrReuse(true)};
        loop = co_await ListenPacket(nullptr, "udp", "", *AddrPort::Parse("127.0.0.1:53"), reuse);
        away = co_await ListenPacket(nullptr, "udp4", "127.0.0.1:0", *AddrPort::Parse("10.0.0.1:53"));
      });
  io.run();
  ferrox::testing::SetSetting(&constant::Settings::interface_name, "");
  ASSERT_TRUE(loop) << loop.error().Message();
  int v = 0;
  socklen_t len = sizeof(v);
  ASSERT_EQ(::getsockopt((*loop)->NativeHandle(), SOL_SOCKET, SO_REUSEADDR, &v, &len), 0);
  EXPECT_EQ(v, 1);
  (*loop)->Close();
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().Message(), "interface not found");
}

// A socket listening on no particular address is bound to the interface all the same: its
// datagrams leave there (through a TUN device's routes they would otherwise loop back in).
TEST(ListenPacket, WildcardListenIsBoundToTheInterface) {
  asio::io_context io;
  ferrox::testing::SetSetting(&constant::Settings::interface_name, "lo");
  Result<PacketConnPtr> pc = Error::New("not run");
  ferrox::testing::Spawn(io, [&]() -> Task<void> {
    pc = co_await ListenPacket(nullptr, "udp", "", *AddrPort::Parse("10.0.0.1:53"));
  });
  io.run();
  ferrox::testing::SetSetting(&constant::Settings::interface_name, "");
  ASSERT_TRUE(pc) << pc.error().Message();
  char name[IFNAMSIZ] = {};
  socklen_t len = sizeof(name);
  ASSERT_EQ(::getsockopt((*pc)->NativeHandle(), SOL_SOCKET, SO_BINDTODEVICE, name, &len), 0);
  EXPECT_STREQ(name, "lo");
  (*pc)->Close();
}

}  // namespace
}  // namespace ferrox::component::dialer

namespace ferrox::component::dialer {
namespace {

// On loopback a connect is over before the call returns: the outcome is the same as for a
// connect the dialer has to wait for, whether the port listens or refuses, or the context is
// already done when the dial starts.
TEST(DialLoopback, OutcomesOfAConnectOverAtOnce) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string open = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // A port nobody listens on: bound and closed again.
  int gone = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in gone_addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  ASSERT_EQ(::bind(gone, reinterpret_cast<sockaddr*>(&gone_addr), sizeof gone_addr), 0);
  len = sizeof gone_addr;
  ASSERT_EQ(::getsockname(gone, reinterpret_cast<sockaddr*>(&gone_addr), &len), 0);
  ::close(gone);
  const std::string closed = "127.0.0.1:" + std::to_string(ntohs(gone_addr.sin_port));

  struct Case {
    std::string address;
    bool cancelled;
    std::string want;  // the remote address, or the error text
  } cases[] = {
      {open, false, open},
      {closed, false, "dial tcp4 " + closed + ": connect: connection refused"},
      {open, true, "dial tcp4 " + open + ": canceled"},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    auto [ctx, cancel] = context::WithCancel(context::Context::Background());
    if (c.cancelled) cancel();
    Result<ConnPtr> got = Error::New("not run");
    ferrox::testing::Spawn(io, [&]() -> Task<void> { got = co_await DialContext(ctx, "tcp4", c.address, {}); });
    io.run();
    EXPECT_EQ(got ? (*got)->RemoteAddr().String() : got.error().Message(), c.want) << c.address;
    if (got) (*got)->Close();
  }
  ::close(listener);
}

}  // namespace
}  // namespace ferrox::component::dialer
