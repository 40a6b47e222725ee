// The TUN device in network namespaces of the test's own. A server namespace holds an HTTP server,
// an iperf3 server and a DNS server behind a veth pair; in the client namespace the engine runs
// with `tun` on (system stack, automatic routes, interface detection) and plain programs (curl,
// dig, ping, iperf3) reach the servers through the device. The engine's own direct connections
// leave by the veth interface, so nothing loops; rules see the destinations the programs asked for;
// DNS to any address is answered by the engine (fake-IP, then redir-host after a re-apply that
// keeps the device). Further tests drive the listener in-process: malformed packets counted, and
// fragments, multicast and loopback addresses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "listener/fixture.hpp"
#include "listener/tun/tun.hpp"
#include "support/front_end.hpp"
#include "support/log_capture.hpp"
#include "support/netns.hpp"
#include "support/peer_process.hpp"

namespace ferrox::listener::tun {
namespace tun_netns_test {

namespace json = boost::json;
namespace fs = std::filesystem;
using ferrox::testing::NetNs;
using ferrox::testing::Sh;

constexpr const char* kServer = "172.31.9.9";  // on the server namespace's loopback, reached by routing

// The two namespaces joined by a veth pair; the client's default route points at the server.
struct Network {
  std::unique_ptr<NetNs> srv, cli;
  std::string veth;
  bool Make() {
    srv = NetNs::Create("tunsrv");
    cli = NetNs::Create("tuncli");
    if (!srv || !cli) return false;
    veth = fmt::format("ftn{}", ::getpid() % 100000);
    return Sh(fmt::format("ip link add {0}a netns {1} type veth peer name {0}b netns {2}", veth, srv->Name(),
                          cli->Name())) &&
           srv->Exec(fmt::format("ip addr add 10.66.0.1/24 dev {0}a && ip link set {0}a up && "
                                 "ip addr add {1}/32 dev lo",
                                 veth, kServer)) &&
           cli->Exec(fmt::format("ip addr add 10.66.0.2/24 dev {0}b && ip link set {0}b up && "
                                 "ip route add default via 10.66.0.1",
                                 veth));
  }
  test::ShellResult InCli(const std::string& cmd) const {
    return test::Shell(fmt::format("ip netns exec {} {}", cli->Name(), cmd));
  }
};

std::string Metadata(const json::value& push, const char* key) {
  const auto* v = push.as_object().at("metadata").as_object().if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

TEST(TunNetns, ProgramsReachServersThroughTheEngine) {
  for (const char* p : {"curl", "dig", "dnsmasq", "ping"}) FERROX_REQUIRE_PROGRAM(p);
  FERROX_REQUIRE_PROGRAM("iperf3");
  Network net;
  FERROX_REQUIRE_NETNS(net.Make());
  std::string tmpl = (fs::temp_directory_path() / "ferrox-tun-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  std::ofstream(dir + "/index.html") << "behind the tunnel\n";

  const std::string in_srv = "ip netns exec " + net.srv->Name();
  test::PeerProcess http({"ip", "netns", "exec", net.srv->Name(), "/usr/bin/python3", "-u", "-m", "http.server",
                          "8080", "--bind", kServer, "--directory", dir});
  ASSERT_FALSE(http.WaitForLine("Serving HTTP").empty()) << http.Output();
  test::PeerProcess dns({"ip", "netns", "exec", net.srv->Name(), "dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts",
                         "--conf-file=/dev/null", "--port=53", "--listen-address=10.66.0.1", "--bind-interfaces",
                         "--address=/fake.test/172.31.9.9", "--address=/blocked.test/172.31.9.9"});
  test::PeerProcess iperf({"ip", "netns", "exec", net.srv->Name(), "iperf3", "-s", "--forceflush", "-B", kServer, "-p", "5201"});
  ASSERT_FALSE(iperf.WaitForLine("Server listening").empty()) << iperf.Output();

  auto write_config = [&](const char* mode) {
    std::ofstream(dir + "/config.yaml") << fmt::format(R"(mode: rule
ipv6: false
dns:
  enable: true
  enhanced-mode: {}
  fake-ip-range: 198.18.0.1/16
  nameserver: [10.66.0.1]
tun:
  enable: true
  stack: system
  auto-route: true
  auto-detect-interface: true
rules:
  - DOMAIN,blocked.test,REJECT
  - MATCH,DIRECT
)",
                                                       mode);
  };
  write_config("fake-ip");
  std::optional<test::FrontEnd> fe;
  {
    // The engine is forked from this thread: it runs in the client namespace.
    NetNs::Scope in(*net.cli);
    ASSERT_TRUE(in.ok());
    fe.emplace();
  }
  ASSERT_TRUE(fe->Accept());
  ASSERT_EQ(fe->Start(dir), "");
  ASSERT_TRUE(ferrox::testing::WaitFor([&] { return net.cli->Exec("ip link show tessarin"); }));

  // Plain TCP by address: the rules see the destination the client asked for.
  auto page = net.InCli(fmt::format("curl -s --max-time 10 http://{}:8080/", kServer));
  EXPECT_EQ(page.out, "behind the tunnel\n");
  auto req = fe->WaitPush("request", [](const json::value& v) { return Metadata(v, "destinationPort") == "8080"; });
  ASSERT_TRUE(req);
  EXPECT_EQ(Metadata(*req, "destinationIP"), kServer);
  EXPECT_EQ(Metadata(*req, "type"), "Tun");
  // The direct dial left by the veth interface: the server saw the client namespace's address.
  EXPECT_FALSE(http.WaitForLine("10.66.0.2 - -").empty()) << http.Output();

  // DNS to any address on port 53 is the engine's: a fake IP, over UDP and TCP alike.
  auto fake = net.InCli("dig +short +time=3 +tries=1 @10.66.0.1 fake.test");
  const auto fake_ip = common::net::IPAddr::TryParse(fake.out.substr(0, fake.out.find('\n')));
  ASSERT_TRUE(fake_ip) << fake.out;
  EXPECT_TRUE(common::net::Prefix::Parse("198.18.0.0/16").value().Contains(*fake_ip)) << fake.out;
  EXPECT_EQ(net.InCli("dig +short +tcp +time=3 +tries=1 @192.0.2.53 fake.test").out, fake.out);
  // A connection to the fake IP is matched by its name, and reaches the real server.
  page = net.InCli(fmt::format("curl -s --max-time 10 --resolve fake.test:8080:{} http://fake.test:8080/",
                               fake_ip->String()));
  EXPECT_EQ(page.out, "behind the tunnel\n");
  req = fe->WaitPush("request", [](const json::value& v) { return Metadata(v, "host") == "fake.test"; });
  EXPECT_TRUE(req) << "the fake IP was matched by its name";
  auto blocked = net.InCli("dig +short +time=3 +tries=1 @10.66.0.1 blocked.test");
  page = net.InCli(fmt::format("curl -s --max-time 10 --resolve blocked.test:8080:{} http://blocked.test:8080/",
                               blocked.out.substr(0, blocked.out.find('\n'))));
  EXPECT_NE(page.out, "behind the tunnel\n") << "the REJECT rule saw the name";

  // Echo: the device's own network is answered by the stack, anything else goes out directly.
  EXPECT_EQ(net.InCli("ping -c 1 -W 5 198.18.0.2").status, 0);
  EXPECT_EQ(net.InCli(fmt::format("ping -c 1 -W 5 {}", kServer)).status, 0);

  auto bulk = net.InCli(fmt::format("timeout 30 iperf3 -c {} -p 5201 -n 16M", kServer));
  EXPECT_EQ(bulk.status, 0) << bulk.out;

  // A re-apply with redir-host keeps the device (its record is unchanged) and answers real
  // addresses from then on.
  write_config("redir-host");
  ASSERT_EQ(fe->Data("4", "setupConfig", "{}"), "");
  EXPECT_EQ(net.InCli("dig +short +time=3 +tries=1 @10.66.0.1 fake.test").out, "172.31.9.9\n");
  page = net.InCli(fmt::format("curl -s --max-time 10 http://fake.test:8080/ --resolve fake.test:8080:{}", kServer));
  EXPECT_EQ(page.out, "behind the tunnel\n");
  EXPECT_EQ(fe->Output().find("Start TUN listening error"), std::string::npos);

  fe.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// A UDP socket of the calling thread's namespace, bound to `ip` (any port).
class UdpSocket {
 public:
  explicit UdpSocket(const char* ip = "0.0.0.0") : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~UdpSocket() { ::close(fd_); }
  bool SendTo(const sockaddr_in& to, std::string_view data) const {
    return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) ==
           static_cast<ssize_t>(data.size());
  }
  sockaddr_in Local() const {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return a;
  }
  struct Datagram {
    std::string data;
    sockaddr_in from{};
  };
  // The next datagram, waiting at most 10 s (an empty one then).
  Datagram Receive() const {
    Datagram d;
    char buf[512];
    socklen_t len = sizeof(d.from);
    const ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&d.from), &len);
    if (n > 0) d.data.assign(buf, static_cast<size_t>(n));
    return d;
  }

 private:
  int fd_;
};

std::string Text(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip));
  return fmt::format("{}:{}", ip, ntohs(a.sin_port));
}

// One client socket behind the device talks to two servers, A and B; then a third, C, and A each
// send one datagram to the address A saw. With endpoint-independent NAT both servers see one
// mapping and C reaches the client; without it each destination has a mapping of its own, which
// takes replies from its own destination only.
TEST(TunNetns, EndpointIndependentNatSharesOneMappingPerClient) {
  Network net;
  FERROX_REQUIRE_NETNS(net.Make());
  ASSERT_TRUE(net.srv->Exec("ip addr add 172.31.9.10/32 dev lo && ip addr add 172.31.9.11/32 dev lo"));
  std::optional<UdpSocket> a, b, c;
  {
    NetNs::Scope in(*net.srv);
    ASSERT_TRUE(in.ok());
    a.emplace(kServer);
    b.emplace("172.31.9.10");
    c.emplace("172.31.9.11");
  }
  std::string tmpl = (fs::temp_directory_path() / "ferrox-tun-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  std::optional<test::FrontEnd> fe;
  {
    NetNs::Scope in(*net.cli);
    ASSERT_TRUE(in.ok());
    fe.emplace();
  }
  ASSERT_TRUE(fe->Accept());
  int id = 1;
  auto call = [&](const std::string& method, const json::value& d = nullptr) {
    auto r = fe->Call(std::to_string(id++), method, d);
    return r ? (*r)["data"] : json::value("no reply");
  };
  ASSERT_EQ(call("initKelvo", json::value(json::string(json::serialize(json::object{{"home-dir", dir}})))), true);
  for (const bool independent : {true, false}) {
    SCOPED_TRACE(independent ? "endpoint-independent" : "per destination");
    std::ofstream(dir + "/config.yaml") << fmt::format(R"(mode: rule
ipv6: false
tun:
  enable: true
  stack: system
  auto-route: true
  auto-detect-interface: true
  endpoint-independent-nat: {}
rules:
  - MATCH,DIRECT
)",
                                                       independent);
    ASSERT_EQ(call("setupConfig", "{}"), "");
    if (independent) ASSERT_EQ(call("startListener"), true);
    ASSERT_TRUE(ferrox::testing::WaitFor([&] { return net.cli->Exec("ip link show tessarin"); }));
    std::optional<UdpSocket> client;
    {
      NetNs::Scope in(*net.cli);
      ASSERT_TRUE(in.ok());
      client.emplace();
    }
    ASSERT_TRUE(client->SendTo(a->Local(), "to a"));
    ASSERT_TRUE(client->SendTo(b->Local(), "to b"));
    const auto at_a = a->Receive(), at_b = b->Receive();
    ASSERT_EQ(at_a.data, "to a") << fe->Output();
    ASSERT_EQ(at_b.data, "to b");
    EXPECT_EQ(at_a.from.sin_port == at_b.from.sin_port, independent) << Text(at_a.from) << " " << Text(at_b.from);
    // Both leave one socket in this order, so the client reads C's first unless it was dropped.
    ASSERT_TRUE(c->SendTo(at_a.from, "from c"));
    ASSERT_TRUE(a->SendTo(at_a.from, "from a"));
    const auto got = client->Receive();
    EXPECT_EQ(got.data, independent ? "from c" : "from a");
    EXPECT_EQ(Text(got.from), Text(independent ? c->Local() : a->Local()));
  }
  fe.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Sends one IPv4 packet with the given transport bytes to `dst` through a raw socket; the kernel
// fills in the IP header's length and checksum and routes it into the device.
bool SendRaw(const char* dst, uint8_t proto, std::vector<uint8_t> transport) {
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (fd < 0) return false;
  std::vector<uint8_t> p(20);
  p[0] = 0x45;
  p[8] = 64;
  p[9] = proto;
  ::inet_pton(AF_INET, "198.18.0.1", &p[12]);
  ::inet_pton(AF_INET, dst, &p[16]);
  p.insert(p.end(), transport.begin(), transport.end());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  ::inet_pton(AF_INET, dst, &to.sin_addr);
  const bool ok = ::sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
                  static_cast<ssize_t>(p.size());
  ::close(fd);
  return ok;
}

TEST(TunNetns, MalformedPacketsAreCountedAndServingGoesOn) {
  auto ns = NetNs::Create("tunbad");
  FERROX_REQUIRE_NETNS(ns);
  auto t = std::make_shared<listener::testing::RecordingTunnel>();
  NetNs::Scope in(*ns);
  ASSERT_TRUE(in.ok());
  config::Tun rec;
  rec.Options.Enable = true;
  rec.Options.Stack = constant::TUNStack::kSystem;
  rec.Options.AutoDetectInterface = false;
  rec.Options.DNSHijack = {};
  rec.Inet4Address = {common::net::Prefix::Parse("198.18.0.1/30").value()};
  auto l = Listener::New(t, {}, rec);
  ASSERT_TRUE(l) << l.error().Message();
  const SystemStack& stack = *(*l)->Stack();

  struct Bad {
    const char* name;
    uint8_t proto;
    std::vector<uint8_t> transport;
  };
  const Bad bad[] = {
      {"TCP data offset past the packet", 6, std::vector<uint8_t>{0, 1, 0, 80, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 2, 0, 0,
                                                                  0, 0, 0, 0}},
      {"TCP header cut short", 6, std::vector<uint8_t>{0, 1, 0, 80, 0, 0}},
      {"UDP length past the packet", 17, std::vector<uint8_t>{0, 1, 0, 53, 0x10, 0, 0, 0}},
      {"another protocol", 47, std::vector<uint8_t>{0, 0, 0, 0}},
  };
  for (const Bad& b : bad) ASSERT_TRUE(SendRaw("192.0.2.1", b.proto, b.transport)) << b.name;
  // A TCP segment of no known flow (not an opening SYN) is dropped as well.
  ASSERT_TRUE(SendRaw("192.0.2.1", 6, std::vector<uint8_t>{0, 1, 0, 80, 0, 0, 0, 0, 0, 0, 0, 0, 0x50, 0x10, 1, 0,
                                                          0, 0, 0, 0}));
  EXPECT_TRUE(ferrox::testing::WaitFor([&] {
    // The kernel's own IPv6 chatter on the device counts elsewhere (no IPv6 address).
    return stack.Counters().malformed.load() == 4 && stack.Counters().no_flow.load() == 1;
  })) << stack.Counters().malformed.load() << " " << stack.Counters().no_flow.load();

  // Still serving: a connection through the device reaches the tunnel with its real destination.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(80);
  ::inet_pton(AF_INET, "192.0.2.1", &dst.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)), 0);
  ASSERT_TRUE(t->WaitFor(1));
  ::close(fd);
  const auto md = t->Records()[0];
  EXPECT_EQ(md->RemoteAddress(), "192.0.2.1:80");
  EXPECT_EQ(md->SourceAddress(), fmt::format("198.18.0.1:{}", md->SrcPort));
  EXPECT_EQ(md->Type, constant::Type::kTun);
  EXPECT_EQ(md->InName, "DEFAULT-TUN");
  EXPECT_FALSE((*l)->Close());
}

// A listening TCP socket on 127.0.0.1 of the calling thread's namespace (port 0: any).
int ListenLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

bool SendUdp(const char* dst, uint16_t port, size_t size) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, dst, &to.sin_addr);
  std::vector<char> data(size, 'f');
  const bool ok = ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
                  static_cast<ssize_t>(size);
  ::close(fd);
  return ok;
}

// Datagrams larger than the device's MTU arrive in fragments and reach the tunnel whole; multicast
// reaches it too, link-scoped destinations do not; TCP to a loopback address is served by this
// host's own loopback, without the tunnel.
TEST(TunNetns, FragmentsMulticastAndLoopbackAddresses) {
  // The engine's I/O threads stay in the test's own namespace, the device's in the new one: the
  // loopback server listens in both.
  const int outer = ListenLoopback(0);
  ASSERT_GE(outer, 0);
  const uint16_t port = PortOf(outer);
  auto ns = NetNs::Create("tunfrag");
  FERROX_REQUIRE_NETNS(ns);
  auto t = std::make_shared<listener::testing::RecordingTunnel>();
  t->keep_packets = true;
  NetNs::Scope in(*ns);
  ASSERT_TRUE(in.ok());
  const int inner = ListenLoopback(port);
  ASSERT_GE(inner, 0);
  config::Tun rec;
  rec.Options.Enable = true;
  rec.Options.Stack = constant::TUNStack::kSystem;
  rec.Options.AutoDetectInterface = false;
  rec.Options.DNSHijack = {};
  rec.Options.MTU = 1500;
  rec.Options.LoopbackAddress = std::vector<common::net::IPAddr>{*common::net::IPAddr::TryParse("192.0.2.7")};
  rec.Inet4Address = {common::net::Prefix::Parse("198.18.0.1/30").value()};
  auto l = Listener::New(t, {}, rec);
  ASSERT_TRUE(l) << l.error().Message();

  ASSERT_TRUE(SendUdp("224.0.0.251", 5353, 20));
  ASSERT_TRUE(SendUdp("192.0.2.1", 9999, 20000));
  ASSERT_TRUE(SendUdp("239.1.2.3", 5000, 30));
  ASSERT_TRUE(t->WaitFor(2));
  auto records = t->Records();
  auto packets = t->Packets();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]->RemoteAddress(), "192.0.2.1:9999");
  EXPECT_EQ(packets[0]->Data().size(), 20000u);
  EXPECT_EQ(records[1]->RemoteAddress(), "239.1.2.3:5000");

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  ::inet_pton(AF_INET, "192.0.2.7", &dst.sin_addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)), 0);
  pollfd fds[2] = {{outer, POLLIN, 0}, {inner, POLLIN, 0}};
  ASSERT_GT(::poll(fds, 2, 5000), 0);
  const int served = ::accept4(fds[0].revents ? outer : inner, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(served, 0);
  ASSERT_EQ(::write(served, "looped", 6), 6);
  char buf[16] = {};
  EXPECT_EQ(::read(fd, buf, sizeof(buf)), 6);
  EXPECT_STREQ(buf, "looped");
  for (int f : {fd, served, inner, outer}) ::close(f);
  EXPECT_EQ(t->Records().size(), 2u);
  EXPECT_FALSE((*l)->Close());
}

}  // namespace tun_netns_test
}  // namespace ferrox::listener::tun
