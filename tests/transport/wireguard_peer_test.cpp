// Our tunnel device and user-space stack against a real peer (wireguard-go configured by wg) in a
// network namespace of the test's own: the handshake, TCP and UDP through the tunnel to echo
// servers behind the peer, a rekey when the session ages, and a peer that restarts.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "common/net/read_full.hpp"
#include "common/net/udp_conn.hpp"
#include "common/netstack/stack.hpp"
#include "common/runtime/runtime.hpp"
#include "support/co_run.hpp"
#include "support/log_capture.hpp"
#include "support/netns.hpp"
#include "support/stream_echo.hpp"
#include "support/tap_conn.hpp"
#include "support/wireguard_peer.hpp"
#include "transport/wireguard/device.hpp"

namespace ferrox::transport::wireguard {
namespace {

using common::net::AddrPort;
using common::net::IPAddr;
using ferrox::testing::NetNs;

using test::kWgPeerPort;
// Runs our WireGuard device and user-space TCP/IP stack against wireguard-go inside a network
// namespace, with socat echo servers behind the peer. Client joins the stack and the device
// through callbacks: IP packets from the stack go to the device to be encrypted, and decrypted
// ones come back as stack input. The fixture brings up the namespace, the peer and the echo
// servers in that order, and MakeClient then configures and starts our end. The tests dial through
// the stack, so a connection succeeds only if the handshake and both directions of the tunnel
// work.
constexpr uint16_t kTcpEcho = 7000;
constexpr uint16_t kUdpEcho = 7001;
const IPAddr kPeerIp = IPAddr::V4(10, 77, 0, 1);

// WireGuard's configuration protocol takes keys as hex, not as the base64 that the wg tool prints.
// Byte 0xa7 gives 'a' (high half, 10) and then '7'.
std::string HexKey(const Bytes32& k) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : k) out += {kHex[b >> 4], kHex[b & 15]};
  return out;
}

// Our side: the device and the stack joined as the adapter joins them, the device's socket opened
// inside the namespace.
struct Client {
  common::netstack::StackPtr stack;
  std::shared_ptr<Device> device;

  // Keeps a reference to ns inside the open callback, so the namespace has to outlive this object.
  Client(const NetNs& ns, const KeyPair& self, const Bytes32& peer_pub, Timings timings) {
    // The stack wants its output callback before the device exists. The callback therefore holds
    // this shared slot, which is filled once the device is built; until then, and after the device
    // is gone, outgoing packets are dropped.
    auto slot = std::make_shared<std::weak_ptr<Device>>();
    stack = *common::netstack::NewStack({*common::net::Prefix::Parse("10.77.0.2/32")}, 1408,
                                        [slot](std::span<const uint8_t> ip) {
                                          if (auto d = slot->lock()) d->SendPacket(ip);
                                        });
    DeviceOptions o;
    // The device runs on the stack's own strand, so the two can call each other directly without
    // locks.
    o.strand = common::netstack::StackStrand();
    o.open = [&ns]() -> Task<Result<common::net::PacketConnPtr>> {
      // A socket belongs to the namespace its thread is in when it is created, and keeps it
      // afterwards. The scope therefore has to cover Listen, and no co_await may come between
      // them, since the coroutine could resume on another thread.
      NetNs::Scope in(ns);
      auto c = common::net::UdpConn::Listen(common::runtime::IoExecutor(),
                                            asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
      if (!c) co_return c.error();
      co_return common::net::PacketConnPtr(*c);
    };
    // Weak for the same reason as the slot: neither side owns the other, so there is no reference
    // cycle and Client alone decides how long both live.
    std::weak_ptr<common::netstack::Stack> weak_stack = stack;
    o.deliver = [weak_stack](std::span<const uint8_t> ip) {
      if (auto s = weak_stack.lock()) s->Input(ip);
    };
    o.timings = timings;
    device = std::make_shared<Device>(std::move(o));
    *slot = device;
    conf = "private_key=" + HexKey(self.priv) + "\npublic_key=" + HexKey(peer_pub) + "\nendpoint=127.0.0.1:" +
           std::to_string(kWgPeerPort) + "\nallowed_ip=0.0.0.0/0\n";
  }
  // Closes the device first, while the stack it delivers into is still open.
  ~Client() {
    device->Close();
    stack->Close();
  }
  std::string conf;
};

class WireGuardPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    FERROX_REQUIRE_PROGRAM("wireguard-go");
    FERROX_REQUIRE_PROGRAM("wg");
    FERROX_REQUIRE_PROGRAM("socat");
    ns_ = NetNs::Create("wg");
    FERROX_REQUIRE_NETNS(ns_ != nullptr);
    // The peer gets its own full key pair but only the public half of ours; MakeClient does the
    // mirror image.
    peer_ = std::make_unique<test::WireGuardGoPeer>(*ns_, server_, client_.pub);
    ASSERT_TRUE(peer_->ok());
    tcp_echo_ = std::make_unique<test::PeerProcess>(std::vector<std::string>{
        "ip", "netns", "exec", ns_->Name(), "socat", "TCP4-LISTEN:" + std::to_string(kTcpEcho) + ",reuseaddr,fork",
        // cat echoes as it reads; socat's own pipe echo can stall with a full pipe under load.
        "EXEC:cat"});
    // With fork, socat hands each datagram to a child of its own, so one exchange doesn't block
    // the next.
    udp_echo_ = std::make_unique<test::PeerProcess>(std::vector<std::string>{
        "ip", "netns", "exec", ns_->Name(), "socat", "UDP4-RECVFROM:" + std::to_string(kUdpEcho) + ",fork", "PIPE"});
    // The processes give no sign of being ready, so the listening sockets are polled inside the
    // namespace. The ports are spelled out in the command and must change together with kTcpEcho
    // and kUdpEcho.
    ASSERT_TRUE(ferrox::testing::WaitFor(
        [&] { return ns_->Exec("ss -ltn | grep -q :7000 && ss -lun | grep -q :7001"); }, std::chrono::seconds(10)));
  }
  // Stops the processes in reverse order of their start. The namespace they run in goes later,
  // with the fixture's members.
  void TearDown() override {
    udp_echo_.reset();
    tcp_echo_.reset();
    peer_.reset();
  }

  std::unique_ptr<Client> MakeClient(Timings t = {}) {
    auto c = std::make_unique<Client>(*ns_, client_, server_.pub, t);
    // IpcSet returns an error that is false on success. The keys and the endpoint are in place
    // before Start.
    EXPECT_FALSE(run_.Run(c->device->IpcSet(c->conf)));
    c->device->Start();
    return c;
  }

  // The 15 s limit covers the WireGuard handshake as well as the TCP one, since the first packet
  // of a dial is what sets the tunnel up.
  Task<Result<common::net::ConnPtr>> DialEcho(Client& c) {
    auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), std::chrono::seconds(15));
    auto r = co_await c.stack->DialTcp(ctx, AddrPort{kPeerIp, kTcpEcho});
    cancel();
    co_return r;
  }

  KeyPair client_ = KeyPair::Generate();
  KeyPair server_ = KeyPair::Generate();
  std::unique_ptr<NetNs> ns_;
  std::unique_ptr<test::WireGuardGoPeer> peer_;
  std::unique_ptr<test::PeerProcess> tcp_echo_, udp_echo_;
  ferrox::testing::CoRunner run_;
};

TEST_F(WireGuardPeer, TcpAndUdpThroughTheTunnel) {
  auto c = MakeClient();
  run_.Run([&]() -> Task<void> {
    auto conn = co_await DialEcho(*c);
    if (!conn) ADD_FAILURE() << conn.error().Message();
    // The ASSERT macros use a plain return, which a coroutine can't contain, hence CO_ASSERT.
    CO_ASSERT(conn);
    EXPECT_EQ(c->device->Handshakes(), 1u);
    co_await test::ExpectEcho(*conn, 7, {}, 64 << 20);

    auto udp = c->stack->ListenUdp();
    CO_ASSERT(udp);
    const auto to = common::net::Addr::Udp(AddrPort{kPeerIp, kUdpEcho});
    for (size_t size : {1u, 512u, 1300u}) {
      const auto payload = test::RandomPayload(size, uint32_t(size));
      std::vector<std::byte> back(2048);
      // A datagram may be lost on the way; a few sends are enough on one machine.
      bool echoed = false;
      // At most five sends with 2 s of waiting each, so 10 s per size. Resends carry the same
      // payload, so a late echo of an earlier attempt still compares equal.
      for (int attempt = 0; attempt < 5 && !echoed; ++attempt) {
        EXPECT_FALSE((co_await (*udp)->WriteTo(payload, to)).err);
        (*udp)->SetReadDeadline(common::net::DeadlineAfter(std::chrono::seconds(2)));
        auto r = co_await (*udp)->ReadFrom(back);
        if (r.err) continue;
        echoed = true;
        EXPECT_EQ(r.n, size);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), back.begin()));
        CO_ASSERT(r.from.IP() != nullptr);
        EXPECT_EQ(*r.from.IP(), (AddrPort{kPeerIp, kUdpEcho}));
      }
      EXPECT_TRUE(echoed) << size;
    }
    (*udp)->Close();
  }(), std::chrono::seconds(600));
}

TEST_F(WireGuardPeer, RekeysWhenTheSessionAgesAndKeepsTheConnection) {
  Timings t;
  // WireGuard renews a session when data is sent on one that has aged, so a short age together
  // with steady traffic forces rekeys within seconds.
  t.rekey_after_time = std::chrono::seconds(2);
  auto c = MakeClient(t);
  run_.Run([&]() -> Task<void> {
    auto conn = co_await DialEcho(*c);
    if (!conn) ADD_FAILURE() << conn.error().Message();
    CO_ASSERT(conn);
    // Traffic on one connection until a second handshake has completed, then some more.
    uint32_t seed = 1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Stops at three handshakes, the first one and two rekeys, or after 30 s. At 2 s a session
    // that takes a little over 4 s.
    while (c->device->Handshakes() < 3 && std::chrono::steady_clock::now() < end) {
      const auto payload = test::RandomPayload(4096, seed++);
      std::vector<std::byte> back(payload.size());
      EXPECT_FALSE((co_await (*conn)->Write(payload)).err);
      auto r = co_await common::net::ReadFull(**conn, back);
      if (r.err) ADD_FAILURE() << r.err.Message();
      CO_ASSERT(!r.err && back == payload);
      co_await ferrox::testing::Sleep(std::chrono::milliseconds(100));
    }
    EXPECT_GE(c->device->Handshakes(), 3u);
    co_await test::ExpectEcho(*conn, 99, {}, 1 << 20);
  }(), std::chrono::seconds(60));
}

TEST_F(WireGuardPeer, SurvivesAPeerRestart) {
  Timings t;
  // WireGuard starts a new handshake when sent data has gone unanswered for the keepalive timeout
  // plus the rekey timeout, here 1 + 1 = 2 s. The protocol's usual 10 + 5 s would use up the whole
  // limit of DialEcho.
  t.keepalive_timeout = std::chrono::seconds(1);
  t.rekey_timeout = std::chrono::seconds(1);
  auto c = MakeClient(t);
  run_.Run([&]() -> Task<void> {
    auto conn = co_await DialEcho(*c);
    if (!conn) ADD_FAILURE() << conn.error().Message();
    CO_ASSERT(conn);
    co_await test::ExpectEcho(*conn, 3, {}, 100000);
  }(), std::chrono::seconds(30));

  // The restarted peer has forgotten the session: our data goes unanswered until we handshake again.
  ASSERT_TRUE(peer_->Stop());
  peer_->Start(client_.pub);
  ASSERT_TRUE(peer_->ok());
  run_.Run([&]() -> Task<void> {
    auto conn = co_await DialEcho(*c);
    if (!conn) ADD_FAILURE() << conn.error().Message();
    CO_ASSERT(conn);
    // The device is the one from before the restart, so its count includes the first handshake; at
    // least one more must have followed.
    EXPECT_GE(c->device->Handshakes(), 2u);
    co_await test::ExpectEcho(*conn, 4, {}, 100000);
  }(), std::chrono::seconds(60));
}

}  // namespace
}  // namespace ferrox::transport::wireguard
