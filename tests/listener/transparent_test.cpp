// Redirected and transparent traffic in network namespaces of the test's own: iptables REDIRECT
// for the redirect port, TPROXY (with a client namespace joined by a veth pair) for the transparent
// TCP and UDP ports. The listeners recover the original destination; UDP replies leave from it.
#include <gtest/gtest.h>

#include "listener/fixture.hpp"
#include "listener/redir/redir.hpp"
#include "listener/tproxy/tproxy.hpp"
#include "support/netns.hpp"

namespace ferrox::listener {
namespace {

using ferrox::testing::NetNs;
using ferrox::testing::Sh;

TEST(Transparent, RedirectRecoversOriginalDestination) {
  FERROX_REQUIRE_PROGRAM("iptables");
  auto ns = NetNs::Create("redir");
  FERROX_REQUIRE_NETNS(ns);
  // Placing the address on lo makes it local to the namespace, so the connect below has a route to
  // it.
  ASSERT_TRUE(ns->Exec("ip addr add 10.9.9.9/32 dev lo"));
  auto t = std::make_shared<testing::RecordingTunnel>();
  // This scope lasts to the end of the test, so the listener and the client socket are both
  // created inside the namespace.
  NetNs::Scope in(*ns);
  ASSERT_TRUE(in.ok());
  // Port 0 leaves the choice to the kernel, so the iptables rule can only be written once the
  // listener is up and its port read back.
  auto l = redir::New("127.0.0.1:0", t, {});
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  const uint16_t port = testing::PortOf((*l)->Address());
  ASSERT_TRUE(ns->Exec(fmt::format(
      "iptables -t nat -A OUTPUT -p tcp -d 10.9.9.9 --dport 80 -j REDIRECT --to-ports {}", port)));
  {
    // RawClient dials 127.0.0.1; a plain socket here reaches the redirected destination.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(80);
    ::inet_pton(AF_INET, "10.9.9.9", &sin.sin_addr);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
    ASSERT_TRUE(t->WaitFor(1));
    ::close(fd);
  }
  auto md = t->Records()[0];
  EXPECT_EQ(md->RemoteAddress(), "10.9.9.9:80");
  EXPECT_EQ(md->Type, constant::Type::kRedir);
  EXPECT_EQ(md->InName, "DEFAULT-REDIR");
  testing::CloseAndWait(*l);
}

TEST(Transparent, TproxyTcpAndUdp) {
  FERROX_REQUIRE_PROGRAM("iptables");
  auto srv = NetNs::Create("tps");
  auto cli = NetNs::Create("tpc");
  FERROX_REQUIRE_NETNS(srv && cli);
  // The modulo keeps the name within the kernel's 15-character limit for interfaces: pid 1234567
  // gives ftp34567, and ftp34567a with its suffix.
  const std::string veth = fmt::format("ftp{}", ::getpid() % 100000);
  ASSERT_TRUE(Sh(fmt::format("ip link add {0}a netns {1} type veth peer name {0}b netns {2}", veth, srv->Name(),
                             cli->Name())));
  ASSERT_TRUE(srv->Exec(fmt::format("ip addr add 10.7.0.1/24 dev {0}a && ip link set {0}a up", veth)));
  ASSERT_TRUE(cli->Exec(fmt::format("ip addr add 10.7.0.2/24 dev {0}b && ip link set {0}b up && "
                                    "ip route add default via 10.7.0.1",
                                    veth)));
  auto t = std::make_shared<testing::RecordingTunnel>();
  t->keep_packets = true;
  uint16_t port = 0;
  StreamServerPtr tcp;
  std::shared_ptr<tproxy::UDPListener> udp;
  {
    // A socket stays in the namespace it was created in, so the listeners keep serving there after
    // this scope ends.
    NetNs::Scope in(*srv);
    ASSERT_TRUE(in.ok());
    auto l = tproxy::New("0.0.0.0:0", t, {});
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    tcp = *l;
    port = testing::PortOf(tcp->Address());
    // UDP binds the number TCP was given, which lets both TPROXY rules share one port.
    auto u = tproxy::NewUDP(fmt::format("0.0.0.0:{}", port), t, {});
    ASSERT_TRUE(u.has_value()) << u.error().Message();
    udp = *u;
  }
  // TPROXY marks the packets with 1, the mark selects table 100, and its local route has the
  // kernel deliver them here although the address is foreign.
  ASSERT_TRUE(srv->Exec(fmt::format(
      "ip rule add fwmark 1 lookup 100 && ip route add local 0.0.0.0/0 dev lo table 100 && "
      "iptables -t mangle -A PREROUTING -p tcp -d 198.51.100.7 -j TPROXY --on-port {0} --tproxy-mark 1 && "
      "iptables -t mangle -A PREROUTING -p udp -d 198.51.100.7 -j TPROXY --on-port {0} --tproxy-mark 1",
      port)));

  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  ::inet_pton(AF_INET, "198.51.100.7", &dst.sin_addr);
  int tcp_fd = -1, udp_fd = -1;
  {
    NetNs::Scope in(*cli);
    tcp_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    udp_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  // A lost reply makes recvfrom return -1 after 5 seconds instead of blocking the test forever.
  timeval tv{5, 0};
  ::setsockopt(udp_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  dst.sin_port = htons(80);
  EXPECT_EQ(::connect(tcp_fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)), 0);
  // Waiting for the TCP record before the datagram is sent fixes the order: r[0] is TCP, r[1] is
  // UDP.
  ASSERT_TRUE(t->WaitFor(1));
  dst.sin_port = htons(53);
  ASSERT_EQ(::sendto(udp_fd, "query", 5, 0, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)), 5);
  ASSERT_TRUE(t->WaitFor(2));
  auto r = t->Records();
  EXPECT_EQ(r[0]->RemoteAddress(), "198.51.100.7:80");
  EXPECT_EQ(r[0]->Type, constant::Type::kTProxy);
  EXPECT_EQ(r[1]->RemoteAddress(), "198.51.100.7:53");
  EXPECT_EQ(r[1]->NetWork, constant::NetWork::kUDP);
  EXPECT_EQ(r[1]->InName, "DEFAULT-TPROXY");

  // The reply leaves from the original destination (its socket is made in the server namespace).
  ASSERT_EQ(t->Packets().size(), 1u);
  auto packet = t->Packets()[0];
  {
    NetNs::Scope in(*srv);
    const std::string answer = "answer";
    auto ap = common::net::AddrPort::Parse("198.51.100.7:53");
    auto w = packet->WriteBack(std::as_bytes(std::span(answer)), common::net::Addr::Udp(*ap));
    (void)w;
  }
  char buf[64];
  sockaddr_in from{};
  socklen_t from_len = sizeof(from);
  // The socket is unconnected and would accept a datagram from any sender, so the source address
  // has to be checked explicitly.
  ssize_t n = ::recvfrom(udp_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  ASSERT_EQ(n, 6);
  EXPECT_EQ(std::string(buf, 6), "answer");
  char text[INET_ADDRSTRLEN];
  EXPECT_EQ(std::string(::inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text))), "198.51.100.7");
  EXPECT_EQ(ntohs(from.sin_port), 53);
  packet->Drop();
  ::close(tcp_fd);
  ::close(udp_fd);
  testing::CloseAndWait(tcp);
  udp->Close();
}

}  // namespace
}  // namespace ferrox::listener
