// The version 1 client against a small server written from the protocol's messages: streams and
// UDP sessions are answered in place (an echo, or a refusal for the host "refuse"), so the test
// checks the client's framing, its hellos, fast open, fragmentation and its carriers.
#include <gtest/gtest.h>

#include "common/net/read_full.hpp"
#include "support/co_run.hpp"
#include "support/datagram_echo.hpp"
#include "support/stream_echo.hpp"
#include "transport/hysteria/hysteria_fixture.hpp"
#include "transport/hysteria/v1/client.hpp"
#include "transport/hysteria/v1/protocol.hpp"

namespace ferrox::transport::hysteria::v1 {
namespace {

using test_support::LoopbackCarrier;
using test_support::LoopbackUdp;
using testing::CoRunner;

constexpr uint64_t kServerRecv = 50'000'000;

Task<void> EchoStream(common::net::ConnPtr s) {
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    auto r = co_await s->Read(buf);
    if (r.n > 0 && (co_await s->Write(std::span(buf.data(), r.n))).err) break;
    if (r.err) break;
  }
  s->CloseWrite();
}

Task<void> ServeStream(quic::ConnectionPtr conn, common::net::ConnPtr s, std::shared_ptr<uint32_t> next_session) {
  auto req = co_await ReadClientRequest(*s);
  if (!req) co_return;
  if (req->host == "refuse") {
    co_await s->Write(EncodeServerResponse({false, 0, "refused by test"}));
    s->Close();
    co_return;
  }
  co_await s->Write(EncodeServerResponse({true, req->udp ? ++*next_session : 0, "Connected"}));
  if (req->host == "late") {
    // One byte back after a pause: the client is quiet meanwhile.
    std::array<std::byte, 1> b{};
    if ((co_await s->Read(b)).err) co_return;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(3));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await s->Write(b);
    co_return;
  }
  if (!req->udp) co_return co_await EchoStream(s);
  // A UDP request stream stays open; the session lives as long as it does.
  std::vector<std::byte> buf(1024);
  while (!(co_await s->Read(buf)).err) {
  }
}

// Every UDP message comes back whole to its sender, from the address it was sent to.
Task<void> EchoDatagrams(quic::ConnectionPtr conn) {
  Defragger defrag;
  for (;;) {
    auto d = co_await conn->ReceiveDatagram();
    if (!d) co_return;
    auto m = ParseUdpMessage(*d);
    if (!m) continue;
    auto whole = defrag.Feed({m->msg_id, m->frag_id, m->frag_count, m->data});
    if (!whole) continue;
    UdpMessage back = *m;
    back.data = *whole;
    auto dgrams = EncodeUdpDatagrams(back, 1200 - 8);
    if (!dgrams) continue;
    for (auto& b : *dgrams) co_await conn->SendDatagram(b);
  }
}

Task<void> Serve(quic::ServerPtr server, std::string auth) {
  for (;;) {
    auto c = co_await server->Accept();
    if (!c) co_return;
    common::runtime::Spawn(
        (*c)->GetExecutor(),
        [](quic::ConnectionPtr conn, std::string auth) -> Task<void> {
          auto control = co_await conn->AcceptStream();
          if (!control) co_return;
          auto hello = co_await ReadClientHello(**control);
          if (!hello) co_return;
          const bool ok = hello->version == kProtocolVersion && hello->auth == auth;
          co_await (*control)->Write(EncodeServerHello({ok, 0, kServerRecv, ok ? "" : "wrong password"}));
          if (!ok) co_return;
          common::runtime::Spawn(conn->GetExecutor(), EchoDatagrams(conn), "test v1 datagrams");
          auto sessions = std::make_shared<uint32_t>(0);
          for (;;) {
            auto s = co_await conn->AcceptStream();
            if (!s) co_return;
            common::runtime::Spawn(conn->GetExecutor(), ServeStream(conn, *s, sessions), "test v1 stream");
          }
        }(*c, auth),
        "test v1 conn");
  }
}

struct V1Pair {
  test_support::Pki pki;
  quic::ServerPtr server;
  std::shared_ptr<test_support::FanInPacketConn> fan;

  // A server on one port, or on `ports` ports for hopping; with `obfs`, both sides obfuscate.
  V1Pair(CoRunner& run, ObfuscatorPtr obfs = nullptr, size_t ports = 1, bool wechat = false) {
    fan = std::make_shared<test_support::FanInPacketConn>(run.executor(), ports);
    fan->Start();
    common::net::PacketConnPtr pc = fan;
    if (obfs || wechat) pc = NewObfsPacketConn(pc, obfs, wechat);
    auto s = quic::Server::Listen(pc, pki.Server("hysteria"));
    EXPECT_TRUE(s.has_value());
    server = *s;
    common::runtime::Spawn(run.executor(), Serve(server, "secret"), "test v1 server");
  }
  ~V1Pair() { server->Close(); }

  ClientOptions Client(std::string auth = "secret") const {
    ClientOptions o;
    o.carrier = LoopbackCarrier(fan->Ports()[0]);
    o.quic = pki.Client("hysteria");
    o.send_bps = 10'000'000;
    o.recv_bps = 20'000'000;
    o.auth = std::move(auth);
    return o;
  }
};

// UDP packets of `sizes` through `session` come back byte for byte from the address written to.
Task<void> ExpectUdpEcho(common::net::PacketConnPtr session, std::vector<size_t> sizes) {
  co_await test::ExpectDatagramEcho(std::move(session), UdpAddrOf("192.0.2.53", 53), std::move(sizes));
}

struct CarrierCase {
  const char* name;
  bool obfs;
  const char* protocol;
  bool fast_open;
  bool bulk;  // 64 MiB and 10,000 datagrams up to 65,507 bytes; a short run for the carriers
};

// One carrier per case, so that the bulk run and the others spread over the test shards.
class HysteriaV1Carriers : public ::testing::TestWithParam<CarrierCase> {};

TEST_P(HysteriaV1Carriers, TcpAndUdp) {
  const CarrierCase& c = GetParam();
  CoRunner run;
  auto obfs = c.obfs ? NewXPlusObfuscator("obfs-key") : nullptr;
  V1Pair pair(run, obfs, 1, std::string_view(c.protocol) == "wechat-video");
  auto o = pair.Client();
  o.carrier.obfs = obfs;
  o.carrier.protocol = c.protocol;
  o.fast_open = c.fast_open;
  auto client = Client::New(std::move(o));
  run.Run([&]() -> Task<void> {
    auto tcp = co_await client->DialTcp("echo.test", 80);
    EXPECT_TRUE(tcp.has_value()) << tcp.error().Message();
    if (!tcp) co_return;
    co_await test::ExpectEcho(*tcp, 7, {}, c.bulk ? 64 << 20 : 4 << 20);
    // A second stream rides the same connection; the server's rate set Brutal.
    auto conn = client->Current();
    auto udp = co_await client->DialUdp();
    EXPECT_TRUE(udp.has_value()) << udp.error().Message();
    if (!udp) co_return;
    EXPECT_EQ(client->Current(), conn);
    std::vector<size_t> sizes = {1, 1000, 3000, 20000, 65507};
    for (size_t i = 0; c.bulk && i < 10000; ++i) sizes.push_back(i % 50 == 0 ? 65507 - i % 4000 : 1 + i * 7919 % 1800);
    co_await ExpectUdpEcho(*udp, std::move(sizes));
    (*udp)->Close();
    auto refused = co_await client->DialTcp("refuse", 80);
    if (c.fast_open) {
      // The refusal surfaces on the first read.
      EXPECT_TRUE(refused.has_value());
      std::vector<std::byte> b(10);
      if (refused) EXPECT_EQ((co_await (*refused)->Read(b)).err.Message(), "connection rejected: refused by test");
    } else {
      EXPECT_EQ(refused.error().Message(), "connection rejected: refused by test");
    }
    co_await client->Close();
    EXPECT_EQ((co_await client->DialTcp("echo.test", 80)).error().Message(), "closed");
  }(), std::chrono::seconds(c.bulk ? 300 : 90));
}

INSTANTIATE_TEST_SUITE_P(HysteriaV1Client, HysteriaV1Carriers,
                         ::testing::Values(CarrierCase{"plain", false, "", false, true},
                                           CarrierCase{"obfuscated_fast_open", true, "udp", true, false},
                                           CarrierCase{"video_call_disguise", false, "wechat-video", false, false},
                                           CarrierCase{"disguised_and_obfuscated", true, "wechat-video", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HysteriaV1Client, RefusedHelloAndCarrierNames) {
  CoRunner run;
  V1Pair pair(run);
  run.Run([&]() -> Task<void> {
    auto client = Client::New(pair.Client("wrong"));
    auto r = co_await client->DialTcp("echo.test", 80);
    EXPECT_EQ(r.error().Message(), "auth error: wrong password");
    for (auto [protocol, text] : {std::pair{"faketcp", "faketcp is not supported on this platform"},
                                  std::pair{"tcp", "unsupported protocol: tcp"}}) {
      auto o = pair.Client();
      o.carrier.protocol = protocol;
      auto c = Client::New(std::move(o));
      EXPECT_EQ((co_await c->DialUdp()).error().Message(), text);
    }
  }());
}

// A server that completes the handshake but grants no stream: the control stream's wait is
// bounded, and the dial fails with a timeout.
TEST(HysteriaV1Client, NoControlStreamGranted) {
  CoRunner run;
  test_support::Pki pki;
  auto so = pki.Server("hysteria");
  so.max_streams = 0;
  auto server = quic::Server::Listen(LoopbackUdp(run.executor()), so);
  ASSERT_TRUE(server.has_value());
  ClientOptions o;
  o.carrier = LoopbackCarrier((*server)->LocalAddr().Port());
  o.quic = pki.Client("hysteria");
  o.auth = "secret";
  auto client = Client::New(std::move(o));
  run.Run([&]() -> Task<void> {
    auto r = co_await client->DialTcp("echo.test", 80);
    EXPECT_FALSE(r.has_value());
    if (!r) EXPECT_TRUE(r.error().IsTimeout()) << r.error().Message();
  }(), std::chrono::seconds(60));
  (*server)->Close();
}

TEST(HysteriaV1Client, PortHoppingDuringTransfer) {
  CoRunner run;
  auto obfs = NewXPlusObfuscator("k");
  V1Pair pair(run, obfs, 3);
  auto o = pair.Client();
  auto opened = std::make_shared<std::atomic<int>>(0);
  o.carrier = LoopbackCarrier(0, opened);
  o.carrier.hop_ports = pair.fan->Ports();
  o.carrier.hop_interval = std::chrono::milliseconds(300);
  o.carrier.obfs = obfs;
  auto client = Client::New(std::move(o));
  run.Run([&]() -> Task<void> {
    auto tcp = co_await client->DialTcp("echo.test", 80);
    EXPECT_TRUE(tcp.has_value()) << tcp.error().Message();
    if (!tcp) co_return;
    // Long enough for many hops; nothing may be lost on the way. The bound is for a hang: client
    // and server share this thread, and on a loaded machine the transfer crawls for a minute.
    co_await test::ExpectEcho(*tcp, 9, {}, 8 << 20);
    co_await client->Close();
  }(), std::chrono::seconds(240));
  EXPECT_GT(*opened, 3);
  EXPECT_GE(pair.fan->PortsHit(), 2u);
}

// The client says nothing while the server takes seconds to answer, hopping all along: the
// sockets it left are closed after a few hops, so the answer arrives only if the server learnt a
// newer one meanwhile (else the connection ends on its idle timeout).
TEST(HysteriaV1Client, HoppingClientQuietWhileServerThinks) {
  CoRunner run;
  V1Pair pair(run, nullptr, 3);
  auto o = pair.Client();
  o.carrier = LoopbackCarrier(0);
  o.carrier.hop_ports = pair.fan->Ports();
  o.carrier.hop_interval = std::chrono::milliseconds(100);
  auto client = Client::New(std::move(o));
  run.Run([&]() -> Task<void> {
    auto tcp = co_await client->DialTcp("late", 80);
    EXPECT_TRUE(tcp.has_value()) << tcp.error().Message();
    if (!tcp) co_return;
    std::array<std::byte, 1> b{std::byte{42}};
    EXPECT_FALSE((co_await (*tcp)->Write(b)).err);
    b[0] = std::byte{0};
    auto r = co_await (*tcp)->Read(b);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(b[0], std::byte{42});
    co_await client->Close();
  }(), std::chrono::seconds(60));
}

// A server that is behind answers the address of the newest datagram it has read, which may be a
// socket the client left many hops ago while it heard nothing newer: that socket still receives.
TEST(HysteriaHop, SocketLeftManyHopsAgoStillReceives) {
  CoRunner run;
  auto server = LoopbackUdp(run.executor());
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    HopOptions o;
    o.server = *common::net::IPAddr::Parse("127.0.0.1");
    o.ports = {server->LocalAddr().Port()};
    o.interval = std::chrono::milliseconds(10);
    o.listen = [ex]() -> Task<Result<common::net::PacketConnPtr>> { co_return LoopbackUdp(ex); };
    auto hop = co_await NewHopPacketConn(ex, o);
    EXPECT_TRUE(hop.has_value());
    if (!hop) co_return;
    std::array<std::byte, 1> b{std::byte{7}};
    EXPECT_FALSE((co_await (*hop)->WriteTo(b, (*hop)->PseudoAddr())).err);
    std::array<std::byte, 16> buf{};
    auto first = co_await server->ReadFrom(buf);
    EXPECT_FALSE(first.err);
    asio::steady_timer tick(ex);
    while ((*hop)->Hops() < 12) {
      tick.expires_after(std::chrono::milliseconds(10));
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    EXPECT_FALSE((co_await server->WriteTo(b, first.from)).err);
    auto r = co_await (*hop)->ReadFrom(buf);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.n, 1u);
    (*hop)->Close();
  }(), std::chrono::seconds(10));
  server->Close();
}

}  // namespace
}  // namespace ferrox::transport::hysteria::v1
