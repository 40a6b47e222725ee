// The inbound side: LAN and skip-auth decisions (IPv4-mapped clients included), the record
// builders with their additions, and the listen address check.
#include <gtest/gtest.h>

#include "adapter/inbound/addition.hpp"
#include "adapter/inbound/auth.hpp"
#include "adapter/inbound/listen.hpp"
#include "adapter/inbound/util.hpp"
#include "common/net/deadline/pipe.hpp"
#include "support/co_run.hpp"
#include "support/settings_edit.hpp"

namespace ferrox::adapter::inbound {
namespace {

using common::net::Addr;
using common::net::IPAddr;
using common::net::Prefix;

// Each text must be a valid prefix, because the parse result is dereferenced unchecked.
std::vector<Prefix> Prefixes(std::initializer_list<std::string_view> texts) {
  std::vector<Prefix> out;
  for (auto t : texts) out.push_back(*Prefix::Parse(t));
  return out;
}

// The address text must parse, and it may be IPv4, IPv6, IPv4-mapped or carry a zone. The default
// port is arbitrary, as the decision table varies nothing but the IP.
Addr Tcp(std::string_view ip, uint16_t port = 50000) { return Addr::Tcp({*IPAddr::Parse(ip), port}); }

TEST(InboundAuth, LanAndSkipAuthTable) {
  struct Case {
    // An empty `allow` admits nobody, while an empty `deny` or `skip` matches nobody.
    std::vector<Prefix> allow, deny, skip;
    std::string client;
    bool allowed;
    bool skips;
  };
  // An IPv4 catch-all does not cover IPv6: with `any4` alone the client 2001:db8::7 is refused.
  // Admitting both families takes both prefixes, as in `any`.
  const auto any4 = Prefixes({"0.0.0.0/0"});
  const auto any = Prefixes({"0.0.0.0/0", "::/0"});
  const std::vector<Case> cases = {
      {any4, {}, {}, "192.0.2.7", true, false},
      {any4, {}, {}, "2001:db8::7", false, false},
      {any, Prefixes({"192.168.0.0/16"}), {}, "192.168.1.2", false, false},
      {any, Prefixes({"192.168.0.0/16"}), {}, "::ffff:192.168.1.2", false, false},
      {any, Prefixes({"192.168.0.0/16"}), {}, "10.1.1.1", true, false},
      {any, Prefixes({"::ffff:0:0/96"}), {}, "::ffff:10.1.1.1", true, false},  // mapped clients are IPv4
      {{}, {}, any, "127.0.0.1", false, true},
      {any, {}, {}, "127.0.0.1", true, false},
      {any, {}, Prefixes({"127.0.0.0/8", "fd00::/8"}), "::ffff:127.0.0.1", true, true},
      {any, {}, Prefixes({"127.0.0.0/8", "fd00::/8"}), "fd00::1%eth0", true, true},
      {any, {}, Prefixes({"fd00::/8"}), "10.0.0.1", true, false},
  };
  // The lists are set through free functions and stay in force until replaced, so each round sets
  // all three. Leaving one out would let the previous row decide this one.
  for (const auto& c : cases) {
    SetAllowedIPs(c.allow);
    SetDisAllowedIPs(c.deny);
    SetSkipAuthPrefixes(c.skip);
    EXPECT_EQ(IsRemoteAddrAllowed(Tcp(c.client)), c.allowed) << c.client;
    EXPECT_EQ(SkipAuthRemoteAddr(Tcp(c.client)), c.skips) << c.client;
  }
  // An address without an IP is never allowed and never skips.
  SetAllowedIPs(any);
  // Both lists now match every IP, so the refusals below can come only from the missing IP and not
  // from an empty list.
  SetSkipAuthPrefixes(any);
  EXPECT_FALSE(IsRemoteAddrAllowed(Addr("tcp", "host.test", 80)));
  EXPECT_FALSE(SkipAuthRemoteAddr(Addr()));
  EXPECT_EQ(AllowedIPs(), any);
  // Later tests in the same process must not inherit these lists. The deny list needs no reset,
  // since the last row of the table left it empty.
  SetAllowedIPs({});
  SetSkipAuthPrefixes({});
}

TEST(InboundRecords, BuildersAndAdditions) {
  testing::CoRunner run;
  auto [a, b] = common::net::deadline::Pipe(run.executor());
  struct Case {
    std::string target;  // "host:port" for ParseAddr, or raw bytes when `raw` is set
    std::string host;
    // The text form of the address. A target given by name fills the host and leaves the address
    // unset, which prints as "invalid IP".
    std::string dst_ip;
    uint16_t port;
  };
  // Both trailing dots of "example.com.." are dropped, and a mapped literal is stored as plain
  // IPv4. Host and address exclude each other here: an IP target leaves the host empty.
  const std::vector<Case> cases = {
      {"example.com..:443", "example.com", "invalid IP", 443},
      {"[::ffff:10.0.0.1]:53", "", "10.0.0.1", 53},
      {"[2001:db8::1]:8080", "", "2001:db8::1", 8080},
  };
  for (const auto& c : cases) {
    auto [conn, m] = NewSocket(transport::socks5::ParseAddr(c.target), a, constant::Type::kSocks5,
                               {WithInName("DEFAULT-SOCKS"), WithInUser("alice")});
    EXPECT_EQ(m->Host, c.host) << c.target;
    EXPECT_EQ(m->DstIP.String(), c.dst_ip) << c.target;
    EXPECT_EQ(m->DstPort, c.port) << c.target;
    EXPECT_EQ(m->Type, constant::Type::kSocks5);
    EXPECT_EQ(m->InName, "DEFAULT-SOCKS");
    EXPECT_EQ(m->InUser, "alice");
  }
  // An IPv6 mapped address in the SOCKS form (type 4) is unmapped as well.
  auto mapped = transport::socks5::AddrFromStdAddrPort({*IPAddr::Parse("::ffff:10.0.0.1"), 53});
  // The record is read through the temporary pair, which lives until the end of the full
  // expression.
  EXPECT_EQ(NewSocket(mapped, a, constant::Type::kSocks5, {}).second->DstIP.String(), "10.0.0.1");
  // An empty target sets no destination.
  EXPECT_FALSE(NewSocket({}, a, constant::Type::kTunnel, {}).second->Valid());

  // A later addition wins; one whose address does not convert leaves the earlier value.
  auto [c2, m2] = NewSocket(transport::socks5::ParseAddr("a.b:1"), a, constant::Type::kSocks5,
                            {WithSrcAddr(Tcp("192.0.2.1", 1234)), WithSrcAddr(Addr()), WithSpecialProxy("p"),
                             WithSpecialRules("r"), Placeholder()});
  EXPECT_EQ(m2->SrcIP.String(), "192.0.2.1");
  // The empty address leaves the port alone as well, so IP and port still belong to the same
  // earlier source.
  EXPECT_EQ(m2->SrcPort, 1234);
  EXPECT_EQ(m2->SpecialProxy, "p");
  EXPECT_EQ(m2->SpecialRules, "r");
  auto [c3, m3] = NewSocket(transport::socks5::ParseAddr("a.b:1"), a, constant::Type::kSocks5,
                            {WithSrcAddr(Tcp("::ffff:192.0.2.9", 9)), WithDstAddr(Tcp("198.51.100.1", 22))});
  EXPECT_EQ(m3->SrcIP.String(), "192.0.2.9");
  // The target was a name, so this destination IP can come only from the addition.
  EXPECT_EQ(m3->DstIP.String(), "198.51.100.1");

  struct HttpsCase {
    std::string host;
    std::string remote;
  };
  // Without a port 80 is assumed, even though the record type is HTTPS. The colons inside
  // "[2001:db8::1]" are not taken for a port separator, so that host gets :80 too, and one
  // trailing dot is dropped before the port.
  for (const auto& c : std::vector<HttpsCase>{{"example.com", "example.com:80"},
                                             {"example.com.:8443", "example.com:8443"},
                                             {"[2001:db8::1]:443", "[2001:db8::1]:443"},
                                             {"[2001:db8::1]", "[2001:db8::1]:80"},
                                             {"10.0.0.1:22", "10.0.0.1:22"}}) {
    auto [conn, m] = NewHTTPS(c.host, b, {});
    EXPECT_EQ(m->RemoteAddress(), c.remote) << c.host;
    EXPECT_EQ(m->Type, constant::Type::kHTTPS);
  }
}

// A datagram that knows the inbound address it arrived on, or not.
class FakePacket final : public constant::UDPPacket {
 public:
  // Passing nullopt for `in` stands for a datagram whose inbound address is unknown.
  FakePacket(Addr from, std::optional<Addr> in) : from_(std::move(from)), in_(std::move(in)) {}
  // The payload can stay empty because the test looks only at addresses and ports.
  std::span<const std::byte> Data() const override { return {}; }
  void Drop() override {}
  // This is the client's address: the record builder takes it as the source, which the test checks
  // through RawSrcAddr and SourceAddress.
  Addr LocalAddr() const override { return from_; }
  std::optional<Addr> InAddr() const override { return in_; }
  Task<IoResult> WriteBack(std::span<const std::byte>, const Addr&) override { co_return IoResult{}; }

 private:
  Addr from_;
  std::optional<Addr> in_;
};

TEST(InboundRecords, Packets) {
  const Addr from = Addr::Udp({*IPAddr::Parse("192.0.2.5"), 5353});
  auto [p1, m1] = NewPacket(transport::socks5::ParseAddr("1.1.1.1:53"),
                            std::make_shared<FakePacket>(from, Addr::Udp({*IPAddr::Parse("127.0.0.1"), 7890})),
                            constant::Type::kSocks5, {});
  EXPECT_EQ(m1->NetWork, constant::NetWork::kUDP);
  EXPECT_EQ(m1->RawSrcAddr, from);
  EXPECT_EQ(m1->RawDstAddr.String(), "1.1.1.1:53");
  EXPECT_EQ(m1->SourceAddress(), "192.0.2.5:5353");
  // The inbound port comes from the packet's InAddr, not from its source port 5353.
  EXPECT_EQ(m1->InPort, 7890);
  auto [p2, m2] = NewPacket(transport::socks5::ParseAddr("dns.test:53"), std::make_shared<FakePacket>(from, std::nullopt),
                            constant::Type::kSocks5, {});
  // A name has no address to keep in raw form, so the field stays empty until something resolves
  // it.
  EXPECT_TRUE(m2->RawDstAddr.IsEmpty());
  EXPECT_FALSE(m2->InIP.IsValid());
  EXPECT_EQ(m2->InPort, 0);
}

TEST(InboundListen, AddressCheck) {
  struct Case {
    // `want` holds either the resolved address or the error message, so one column covers success
    // and failure.
    std::string network, address, want;
  };
  const std::vector<Case> cases = {
      {"tcp6", "localhost:7890", "[::1]:7890"},
      {"tcp", "localhost:7890", "127.0.0.1:7890"},
      {"udp6", "localhost:53", "[::1]:53"},
      {"tcp", ":7890", ":7890"},
      {"tcp", "[::]:7890", "[::]:7890"},
      {"tcp", "no-port", "no-port"},
      {"unix", "example.com:1", "example.com:1"},
      {"tcp", "example.com:7890", "invalid network address: example.com:7890"},
      {"udp", "Localhost:1", "invalid network address: Localhost:1"},
  };
  for (const auto& c : cases) {
    auto r = preResolve(c.network, c.address);
    EXPECT_EQ(r ? *r : r.error().Message(), c.want) << c.network << " " << c.address;
  }

  testing::CoRunner run;
  ferrox::testing::SetSetting(&constant::Settings::inbound_tfo, true);
  auto l = Listen(run.executor(), "tcp", "localhost:0");
  // The setting is switched back before the assertion, since a failing ASSERT leaves the test at
  // once and would keep it on for later tests.
  ferrox::testing::SetSetting(&constant::Settings::inbound_tfo, false);
  ASSERT_TRUE(l) << l.error().Message();
  // Port 0 lets the kernel choose a free port, so only the IP can be compared.
  EXPECT_EQ((*l)->LocalAddr().IP()->addr.String(), "127.0.0.1");
  (*l)->Close();
  auto u = ListenPacket(run.executor(), "udp", "127.0.0.1:0");
  ASSERT_TRUE(u) << u.error().Message();
  (*u)->Close();
  // Listen applies the same name check, so a host other than localhost fails here too.
  EXPECT_FALSE(Listen(run.executor(), "tcp", "host.test:0"));
}

}  // namespace
}  // namespace ferrox::adapter::inbound
