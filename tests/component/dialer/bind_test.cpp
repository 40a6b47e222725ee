/*
 * Checks that a dial or a listen can be tied to a network interface, either by binding the socket
 * to the device or by choosing one of the interface's addresses as the source. TwoPaths builds a
 * client and a server namespace with two links between them, and the source address the server
 * sees tells which setting took effect. Interface lookups and client sockets are made inside the
 * client namespace, since names and routes differ per namespace. The last test needs no
 * namespaces: it runs the control function on plain sockets and reads the bound index back.
 */
#include "component/dialer/bind.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "component/iface/iface.hpp"
#include "support/netns.hpp"

namespace ferrox::component::dialer {
namespace {

using ferrox::testing::NetNs;

// The result is dereferenced unchecked, so the text must be a valid address.
IPAddr IP(std::string_view s) { return *IPAddr::TryParse(s); }

// Client and server namespaces joined by two veth paths; the server's service address 10.9.0.1 is
// reachable over both, the first one by default.
class TwoPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    cli_ = NetNs::Create("cli");
    srv_ = NetNs::Create("srv");
    FERROX_REQUIRE_NETNS(cli_ && srv_);
    const std::string c = cli_->Name(), s = srv_->Name();
    for (int i : {0, 1}) {
      std::string a = "c" + std::to_string(i), b = "s" + std::to_string(i);
      ASSERT_TRUE(ferrox::testing::Sh("ip link add " + a + " netns " + c + " type veth peer name " + b + " netns " + s));
      ASSERT_TRUE(cli_->Exec("ip addr add 10." + std::to_string(i + 1) + ".0.1/24 dev " + a + " && ip link set " + a + " up"));
      ASSERT_TRUE(srv_->Exec("ip addr add 10." + std::to_string(i + 1) + ".0.2/24 dev " + b + " && ip link set " + b + " up"));
    }
    // Held on loopback, the address belongs to neither link and can be reached over both.
    ASSERT_TRUE(srv_->Exec("ip addr add 10.9.0.1/32 dev lo"));
    // The route without a metric wins, so an unbound dial uses c0. The second route must still
    // exist, or a socket bound to c1 would have no way to the server.
    ASSERT_TRUE(cli_->Exec("ip route add 10.9.0.1/32 via 10.1.0.2 dev c0 && "
                           "ip route add 10.9.0.1/32 via 10.2.0.2 dev c1 metric 100"));
    // A socket stays in the namespace it was created in, so the listener can later be polled and
    // accepted on from the client's scope.
    NetNs::Scope in(*srv_);
    ASSERT_TRUE(in.ok());
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(7000);
    inet_pton(AF_INET, "10.9.0.1", &sa.sin_addr);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(::listen(listener_, 8), 0);
  }
  void TearDown() override {
    if (listener_ >= 0) ::close(listener_);
    // Cached interfaces belong to this test's namespaces and must not be seen by later tests.
    iface::FlushCache();
  }

  // Connects a socket prepared by `d` from the client namespace; returns the source address the
  // server saw.
  std::string DialAndSeeSource(const SocketDialer& d) {
    NetNs::Scope in(*cli_);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string seen;
    // Controls run before bind and connect, because a device binding has to be in place when
    // connect picks the route.
    if (Error e = common::sockopt::RunControls(d.controls, nullptr, "tcp4", "10.9.0.1:7000", fd)) {
      ::close(fd);
      return "control: " + e.Message();
    }
    // The four copied bytes assume an IPv4 address. With port 0 the kernel picks a free port.
    if (d.local_addr) {
      sockaddr_in la{};
      la.sin_family = AF_INET;
      std::memcpy(&la.sin_addr, d.local_addr->addr.data(), 4);
      la.sin_port = htons(d.local_addr->port);
      ::bind(fd, reinterpret_cast<sockaddr*>(&la), sizeof(la));
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(7000);
    inet_pton(AF_INET, "10.9.0.1", &sa.sin_addr);
    // The kernel completes the handshake from the listen backlog, so this blocking connect returns
    // before accept is called, and one thread can play both sides.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
      pollfd p{listener_, POLLIN, 0};
      // The wait is limited to 5 seconds, after which the empty string is returned and the
      // comparison fails instead of the test hanging.
      if (::poll(&p, 1, 5000) == 1) {
        sockaddr_in peer{};
        socklen_t len = sizeof(peer);
        int a = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        char buf[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, buf, sizeof(buf));
        seen = buf;
        ::close(a);
      }
    } else {
      seen = "connect failed";
    }
    ::close(fd);
    return seen;
  }

  std::unique_ptr<NetNs> cli_, srv_;
  // Stays -1 when SetUp stops early, which tells TearDown there is nothing to close.
  int listener_ = -1;
};

TEST_F(TwoPaths, DialLeavesThroughTheNamedInterface) {
  SocketDialer plain;
  EXPECT_EQ(DialAndSeeSource(plain), "10.1.0.1");

  SocketDialer by_index;
  {
    NetNs::Scope in(*cli_);
    // Drops interfaces cached under another namespace, so that "c1" is looked up in this one.
    iface::FlushCache();
    ASSERT_FALSE(bindIfaceToDialer("c1", by_index, "tcp4", IP("10.9.0.1")));
    // The failed lookup must add no control: the count below is still 1.
    EXPECT_EQ(bindIfaceToDialer("nope0", by_index, "tcp4", IP("10.9.0.1")).Message(), "interface not found");
  }
  ASSERT_EQ(by_index.controls.size(), 1u);
  EXPECT_EQ(DialAndSeeSource(by_index), "10.2.0.1");

  SocketDialer by_addr;
  {
    NetNs::Scope in(*cli_);
    ASSERT_FALSE(fallbackBindIfaceToDialer("c1", by_addr, "tcp4", IP("10.9.0.1")));
    // The port of ":5353" is kept and the empty host is filled with the address of c1.
    auto text = fallbackBindIfaceToListenConfig("c1", *std::make_unique<ListenConfig>(), "udp4", ":5353", {});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "10.2.0.1:5353");
    EXPECT_EQ(LookupLocalAddrFromIfaceName("c1", "tcp6", IPAddr(), 0).error().Message(), "addr not found");
    EXPECT_EQ(LookupLocalAddrFromIfaceName("c1", "ip4", IPAddr(), 0).error().Message(), "addr not found");
  }
  ASSERT_TRUE(by_addr.local_addr);
  EXPECT_EQ(by_addr.local_addr->String(), "10.2.0.1:0");
  EXPECT_EQ(DialAndSeeSource(by_addr), "10.2.0.1");
}

TEST(BindControl, SkipsAddressesThatAreNotGlobalUnicast) {
  // Linux gives loopback index 1 in each network namespace.
  int lo_index = 1;
  auto control = bindControl(lo_index, "lo", AddrPort{});
  // Loopback, link-local, unspecified and multicast, in that order. The control reports success
  // for them without binding, so the option has to be read back to see that nothing was set.
  for (const char* addr : {"127.0.0.1:80", "[fe80::1]:80", "0.0.0.0:0", "224.0.0.1:5353"}) {
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_FALSE(control(nullptr, "udp6", addr, fd)) << addr;
    // Starting from -1 shows that the 0 expected below, meaning unbound, was written by the
    // kernel.
    int bound = -1;
    socklen_t len = sizeof(bound);
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &bound, &len), 0);
    EXPECT_EQ(bound, 0) << addr;
    ::close(fd);
  }
  // A private address is global unicast: the socket is bound.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_FALSE(control(nullptr, "udp4", "10.0.0.1:53", fd));
  int bound = -1;
  socklen_t len = sizeof(bound);
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &bound, &len), 0);
  EXPECT_EQ(bound, lo_index);
  ::close(fd);
  EXPECT_EQ(bindControl(99999, "", AddrPort{})(nullptr, "tcp4", "10.0.0.1:53", fd).Message().rfind("bind4: ", 0), 0u);
}

}  // namespace
}  // namespace ferrox::component::dialer
