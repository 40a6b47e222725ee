// DNS servers from DHCP: dnsmasq's DHCP server on one end of a veth pair inside a network
// namespace of the test, the discovery on the other end.
#include <gtest/gtest.h>

#include "common/runtime/runtime.hpp"
#include "component/iface/iface.hpp"
#include "dns/dhcp.hpp"
#include "support/co_run.hpp"
#include "support/netns.hpp"
#include "support/peer_process.hpp"
#include "support/test_ca.hpp"

namespace ferrox::dns {
namespace {

using common::net::IPAddr;
using ferrox::testing::CoRunner;

class DhcpLink : public ::testing::Test {
 protected:
  void SetUp() override {
    // Client and server ends live in namespaces of their own: within one namespace the server's
    // replies come from a local address and the kernel drops them.
    ns_ = ferrox::testing::NetNs::Create("dhcpc");
    server_ns_ = ferrox::testing::NetNs::Create("dhcps");
    FERROX_REQUIRE_NETNS(ns_ && server_ns_);
    FERROX_REQUIRE_PROGRAM("dnsmasq");
    ASSERT_TRUE(ns_->Exec("ip link add dhc0 type veth peer name dhs0 && ip link set dhs0 netns " + server_ns_->Name() +
                          " && ip link set dhc0 up"));
    ASSERT_TRUE(server_ns_->Exec("ip addr add 10.77.0.1/24 dev dhs0 && ip link set dhs0 up"));
  }

  // dnsmasq serving DHCP (and no DNS) on the server end with `extra` options.
  std::unique_ptr<test::PeerProcess> StartDnsmasq(std::vector<std::string> extra) {
    std::vector<std::string> argv = {"ip", "netns", "exec", server_ns_->Name(), "dnsmasq", "--no-daemon", "--no-ping",
                                     "--conf-file=/dev/null", "--port=0", "--interface=dhs0", "--bind-interfaces",
                                     "--dhcp-range=10.77.0.50,10.77.0.60,1h", "--log-facility=-",
                                     "--dhcp-leasefile=" + dir_.Path() + "/leases"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = std::make_unique<test::PeerProcess>(argv);
    // Lines carry a time stamp first: wait for the one that says DHCP is served.
    for (int i = 0; i < 20 && p->Output().find("DHCP, sockets bound") == std::string::npos; ++i) {
      p->WaitForLine("", std::chrono::milliseconds(500));
    }
    EXPECT_NE(p->Output().find("DHCP, sockets bound"), std::string::npos) << p->Output();
    return p;
  }

  Result<std::vector<IPAddr>> Discover(std::chrono::seconds limit) {
    // Threads inherit the namespace of the thread that starts them: the engine's I/O threads must
    // be running before this thread enters the client's namespace.
    common::runtime::Start();
    ferrox::testing::NetNs::Scope scope(*ns_);
    EXPECT_TRUE(scope.ok());
    component::iface::FlushCache();
    CoRunner run;
    auto r = run.Run([](std::chrono::seconds limit) -> Task<Result<std::vector<IPAddr>>> {
      auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), limit);
      auto r = co_await ResolveDNSFromDHCP(ctx, "dhc0");
      cancel();
      co_return r;
    }(limit));
    component::iface::FlushCache();
    return r;
  }

  std::unique_ptr<ferrox::testing::NetNs> ns_;
  std::unique_ptr<ferrox::testing::NetNs> server_ns_;
  test::TempDir dir_;
};

TEST_F(DhcpLink, OfferNamesTheServers) {
  auto dnsmasq = StartDnsmasq({"--dhcp-option=6,10.77.0.53,10.77.0.54"});
  auto r = Discover(std::chrono::seconds(10));
  dnsmasq->WaitForLine("", std::chrono::milliseconds(500));
  ASSERT_TRUE(r) << r.error().Message() << dnsmasq->Output();
  EXPECT_EQ(*r, (std::vector<IPAddr>{IPAddr::V4(10, 77, 0, 53), IPAddr::V4(10, 77, 0, 54)}));
}

TEST_F(DhcpLink, OfferWithoutServersEndsAtOnce) {
  // Without DNS of its own (port 0) dnsmasq announces no server unless told to.
  auto dnsmasq = StartDnsmasq({});
  auto r = Discover(std::chrono::seconds(15));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "DNS option not found");
}

TEST_F(DhcpLink, NoServerOnTheLink) {
  auto r = Discover(std::chrono::seconds(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "DHCP not responding");
}

TEST(Dhcpv4, ParseOffers) {
  const std::vector<uint8_t> hw = {2, 0, 0, 0, 0, 1};
  auto offer = dhcpv4::Discover(hw, 0x01020304);
  offer[0] = 2;  // a reply
  offer.pop_back();  // the end option
  // Message type OFFER (overriding the DISCOVER's), option 6 split over two parts, end.
  offer.insert(offer.end(), {53, 1, 2, 6, 4, 10, 0, 0, 1, 6, 4, 10, 0, 0, 2, 255});
  auto o = dhcpv4::Parse(offer);
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->xid, 0x01020304u);
  EXPECT_EQ(o->message_type, dhcpv4::kOffer);
  EXPECT_EQ(o->dns, (std::vector<uint8_t>{10, 0, 0, 1, 10, 0, 0, 2}));

  for (size_t cut : {size_t(10), size_t(239), offer.size() - 3}) {
    SCOPED_TRACE(cut);
    std::vector<uint8_t> shorter(offer.begin(), offer.begin() + cut);
    auto p = dhcpv4::Parse(shorter);
    if (p) EXPECT_EQ(p->dns->size(), 4u);  // a cut option keeps only the addresses that arrived whole
  }
  auto request = dhcpv4::Discover(hw, 1);
  EXPECT_FALSE(dhcpv4::Parse(request));  // a client's message is not an offer
}

}  // namespace
}  // namespace ferrox::dns
