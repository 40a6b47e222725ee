// TUIC over our QUIC, our adapter against our server: both versions, TCP byte-exact and UDP
// through every relay mode (version 5 fragmenting what a datagram cannot hold), refusals of wrong
// credentials, the pool's spill-over to a second client, and the adapter's derived settings.
#include <gtest/gtest.h>

#include "adapter/outbound/tuic.hpp"
#include "listener/fixture.hpp"
#include "listener/inbound/tuic.hpp"
#include "listener/protocol_fixture.hpp"
#include "support/adapter_dial.hpp"
#include "support/co_run.hpp"
#include "support/datagram_echo.hpp"
#include "support/stream_echo.hpp"
#include "transport/shadowsocks_support.hpp"

namespace ferrox::listener::tuic_test {
namespace {

using namespace testing;
using ferrox::testing::CoRunner;
namespace ss_test = transport::testing_ss;
using TuicListener = inbound::tuic::Listener;

constexpr std::string_view kTuicUser = "5a3c9e1e-0b7d-4f55-9a6c-2f1d8e4b7a10";
constexpr std::string_view kTuicPassword = "quic pass";
constexpr std::string_view kTuicToken = "v4 token";

config::TuicServer TuicRecord(const ServerCerts& certs) {
  config::TuicServer r;
  r.Enable = true;
  r.Listen = "127.0.0.1:0";
  r.Token = {std::string(kTuicToken)};
  r.Users = {{std::string(kTuicUser), std::string(kTuicPassword)}};
  r.Certificate = certs.CertPem();
  r.PrivateKey = certs.KeyPem();
  r.CongestionController = "bbr";
  // Under the sanitizers a transfer that starts at once can hold the Authenticate back past the
  // one-second default.
  r.AuthenticationTimeout = 10000;
  return r;
}

struct ProxyCase {
  std::string name;
  bool v4 = false;
  std::string relay_mode;  // "quic" or "native"
};

adapter::outbound::TuicOption TuicProxyOption(uint16_t port, const ProxyCase& c) {
  adapter::outbound::TuicOption o;
  o.Name = "tuic-" + c.name;
  o.Server = "127.0.0.1";
  o.Port = port;
  if (c.v4) {
    o.Token = std::string(kTuicToken);
  } else {
    o.UUID = std::string(kTuicUser);
    o.Password = std::string(kTuicPassword);
  }
  o.UdpRelayMode = c.relay_mode;
  o.SNI = "localhost";
  o.Cert.SkipCertVerify = true;
  return o;
}

uint16_t TuicPort(const TuicListener& l) { return l.AddrList().at(0).Port(); }

// One relay mode of one version per case, so that the long runs spread over the test shards.
class TuicModes : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(TuicModes, StreamsAndDatagramsByteExact) {
  const ProxyCase& c = GetParam();
  ServerCerts certs;
  auto l = TuicListener::New(DirectTunnel(), {}, TuicRecord(certs));
  ASSERT_TRUE(l) << l.error().Message();
  CoRunner run;
  ss_test::EchoServer echo(run.executor());
  ss_test::UdpEcho udp_echo(run.executor());
  const auto to = test::LoopbackUdp(udp_echo.Port());
  auto proxy = test::Made(adapter::outbound::NewTuic(TuicProxyOption(TuicPort(**l), c)));
  ASSERT_TRUE(proxy);
  // The stream does not depend on the relay mode: one large transfer per version.
  if (c.relay_mode == "native") {
    auto conn = run.Run(test::Dial(proxy, test::Dest(fmt::format("127.0.0.1:{}", echo.Port()))));
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_EQ((*conn)->Chains(), constant::Chain{proxy->Name()});
    run.Run(test::ExpectEcho(*conn, 1, {}, 64 << 20), std::chrono::seconds(300));
    (*conn)->Close();
  }
  auto pc = run.Run(test::Listen(proxy, test::Dest(to.String(), constant::NetWork::kUDP)));
  ASSERT_TRUE(pc) << pc.error().Message();
  // Version 4 has no fragmentation: in native mode a packet must fit one datagram.
  const size_t largest = c.v4 && c.relay_mode == "native" ? 1000 : 65507;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < 10000; ++i) {
    sizes.push_back(i % 100 == 0 ? largest : (i * 37) % std::min<size_t>(largest, 3000));
  }
  run.Run(test::ExpectDatagramEcho(*pc, to, std::move(sizes)), std::chrono::seconds(600));
  (*pc)->Close();
  (*l)->Close();
}

INSTANTIATE_TEST_SUITE_P(TuicPair, TuicModes,
                         ::testing::Values(ProxyCase{"v5_native", false, "native"}, ProxyCase{"v5_quic", false, "quic"},
                                           ProxyCase{"v4_native", true, "native"}, ProxyCase{"v4_quic", true, "quic"}),
                         [](const auto& info) { return info.param.name; });

TEST(TuicPair, WrongCredentialsAreRefused) {
  ServerCerts certs;
  auto l = TuicListener::New(DirectTunnel(), {}, TuicRecord(certs));
  ASSERT_TRUE(l) << l.error().Message();
  CoRunner run;
  ss_test::EchoServer echo(run.executor());
  struct Case {
    std::string name;
    std::function<void(adapter::outbound::TuicOption&)> spoil;
  } cases[] = {
      {"v5 wrong password", [](auto& o) { o.Password = "wrong"; }},
      {"v5 unknown user", [](auto& o) { o.UUID = "00000000-0000-4000-8000-000000000001"; }},
      {"v4 wrong token", [](auto& o) { o.Token = "wrong"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = TuicProxyOption(TuicPort(**l), {"spoilt", false, "native"});
    c.spoil(o);
    auto proxy = test::Made(adapter::outbound::NewTuic(o));
    auto got = run.Run([&]() -> Task<std::string> {
      auto conn = co_await test::Dial(proxy, test::Dest(fmt::format("127.0.0.1:{}", echo.Port())));
      if (!conn) co_return "dial: " + conn.error().Message();
      (*conn)->SetReadDeadline(Deadline::After(std::chrono::seconds(10)));
      co_return co_await test::EchoOnce(*conn, "never relayed");
    }(), std::chrono::seconds(30));
    EXPECT_NE(got, "never relayed");
    EXPECT_EQ(got.find("timeout"), std::string::npos) << got;  // closed by the server, not left hanging
  }
  (*l)->Close();
}

TEST(TuicPair, PoolSpillsToANewClientAtTheStreamLimit) {
  ServerCerts certs;
  auto l = TuicListener::New(DirectTunnel(), {}, TuicRecord(certs));
  ASSERT_TRUE(l) << l.error().Message();
  CoRunner run;
  ss_test::EchoServer echo(run.executor());
  auto o = TuicProxyOption(TuicPort(**l), {"pool", false, "native"});
  o.MaxOpenStreams = 3;  // counted streams stay below it: two per client
  auto proxy = test::Made(adapter::outbound::NewTuic(o));
  std::vector<constant::ConnPtr> conns;
  for (int i = 0; i < 3; ++i) {
    auto conn = run.Run(test::Dial(proxy, test::Dest(fmt::format("127.0.0.1:{}", echo.Port()))));
    ASSERT_TRUE(conn) << conn.error().Message();
    EXPECT_EQ(run.Run(test::EchoOnce(*conn, "ping")), "ping");
    conns.push_back(*conn);
  }
  EXPECT_EQ(proxy->pool().Clients(false), 2u);
  EXPECT_EQ(proxy->pool().Clients(true), 0u);
  for (auto& c : conns) c->Close();
  (*l)->Close();
}

// `reduce-rtt`: once a session ticket of the server is at hand, a new client's connection is
// handed over before its handshake completes and its first command travels as 0-RTT data; version
// 5 still authenticates with the handshake's exporter, so its Authenticate waits for the handshake.
TEST(TuicPair, ReduceRttDialsEarlyOnAResumedSession) {
  ServerCerts certs;
  auto l = TuicListener::New(DirectTunnel(), {}, TuicRecord(certs));
  ASSERT_TRUE(l) << l.error().Message();
  CoRunner run;
  ss_test::EchoServer echo(run.executor());
  for (const ProxyCase& c : {ProxyCase{"v5", false, "native"}, ProxyCase{"v4", true, "native"}}) {
    SCOPED_TRACE(c.name);
    // Each adapter has a pool of its own: the second dials afresh, with the first one's ticket.
    for (const bool reduce : {false, true}) {
      auto o = TuicProxyOption(TuicPort(**l), c);
      o.ReduceRtt = reduce;
      auto proxy = test::Made(adapter::outbound::NewTuic(o));
      ASSERT_TRUE(proxy);
      auto conn = run.Run(test::Dial(proxy, test::Dest(fmt::format("127.0.0.1:{}", echo.Port()))));
      ASSERT_TRUE(conn) << conn.error().Message();
      (*conn)->SetReadDeadline(Deadline::After(std::chrono::seconds(10)));
      EXPECT_EQ(run.Run(test::EchoOnce(*conn, "early ping")), "early ping");
      (*conn)->Close();
    }
  }
  (*l)->Close();
}

// A UDP association reaches the tunnel under the client's own address, like a stream: rules on
// the source see where the datagrams came from, for both versions.
TEST(TuicPair, SessionsCarryTheClientAddress) {
  ServerCerts certs;
  for (const ProxyCase& c : {ProxyCase{"v5", false, "native"}, ProxyCase{"v4", true, "quic"}}) {
    SCOPED_TRACE(c.name);
    auto tunnel = std::make_shared<RecordingTunnel>();
    auto l = TuicListener::New(tunnel, {}, TuicRecord(certs));
    ASSERT_TRUE(l) << l.error().Message();
    auto proxy = test::Made(adapter::outbound::NewTuic(TuicProxyOption(TuicPort(**l), c)));
    ASSERT_TRUE(proxy);
    CoRunner run;
    auto pc = run.Run(test::Listen(proxy, test::Dest("192.0.2.1:53", constant::NetWork::kUDP)));
    ASSERT_TRUE(pc) << pc.error().Message();
    // The client's connection lives on this runner: the wait runs on it too.
    const bool arrived = run.Run([](constant::PacketConnPtr pc, std::shared_ptr<RecordingTunnel> tunnel) -> Task<bool> {
      for (int i = 0; i < 20; ++i) {
        auto w = co_await test::WriteTo(pc, "datagram", test::LoopbackUdp(53));
        EXPECT_FALSE(w.err) << w.err.Message();
        auto seen = [&] {
          for (const auto& md : tunnel->Records()) {
            if (md->NetWork == constant::NetWork::kUDP) return true;
          }
          return false;
        };
        if (co_await ferrox::testing::Eventually(seen, std::chrono::seconds(3))) co_return true;
      }
      co_return false;
    }(*pc, tunnel), std::chrono::seconds(90));
    ASSERT_TRUE(arrived);
    for (const auto& md : tunnel->Records()) {
      EXPECT_EQ(md->SrcIP.String(), "127.0.0.1");
      EXPECT_NE(md->SrcPort, 0);
      EXPECT_EQ(md->InUser, c.v4 ? "" : kTuicUser);
      EXPECT_EQ(md->Type, constant::Type::kTuic);
    }
    (*pc)->Close();
    (*l)->Close();
  }
}

TEST(TuicAdapter, DerivedSettings) {
  struct Case {
    std::string name;
    std::function<void(adapter::outbound::TuicOption&)> set;
    uint8_t version;
    uint64_t frame, quic_streams;
    size_t relay;
    int64_t client_streams;
    transport::tuic::RelayMode mode;
  } cases[] = {
      {"defaults", [](auto&) {}, 5, 1279, 110, 1170, 90, transport::tuic::RelayMode::kNative},
      {"200 streams", [](auto& o) { o.MaxOpenStreams = 200; }, 5, 1279, 220, 1170, 200,
       transport::tuic::RelayMode::kNative},
      {"relay 1500, v4", [](auto& o) { o.MaxUdpRelayPacketSize = 1500; o.Token = "t"; }, 4, 1400, 110, 1373, 90,
       transport::tuic::RelayMode::kNative},
      {"QUIC in capitals", [](auto& o) { o.UdpRelayMode = "QUIC"; }, 5, 1279, 110, 1170, 90,
       transport::tuic::RelayMode::kNative},
      {"quic", [](auto& o) { o.UdpRelayMode = "quic"; }, 5, 1279, 110, 1170, 90, transport::tuic::RelayMode::kQuic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = TuicProxyOption(443, {"derived", false, ""});
    o.UUID = std::string(kTuicUser);  // with a token too: version 4 wins
    c.set(o);
    auto a = test::Made(adapter::outbound::NewTuic(o));
    ASSERT_TRUE(a);
    const auto& co = a->client_options();
    EXPECT_EQ(co.version, c.version);
    EXPECT_EQ(co.quic.max_datagram_frame_size, c.frame);
    EXPECT_EQ(co.quic.max_streams, c.quic_streams);
    EXPECT_EQ(co.max_udp_relay_packet_size, c.relay);
    EXPECT_EQ(co.max_open_streams, c.client_streams);
    EXPECT_EQ(co.relay_mode, c.mode);
    EXPECT_EQ(co.quic.keep_alive, std::chrono::seconds(10));
    EXPECT_EQ(a->option().RequestTimeout, 8000);
  }
  // The receive windows: the defaults grow tenfold, a configured one stays as it is; and the switch
  // of path MTU discovery.
  struct Windows {
    std::string name;
    std::function<void(adapter::outbound::TuicOption&)> set;
    uint64_t stream, max_stream, conn, max_conn;
    bool mtu_discovery;
  } windows[] = {
      {"defaults", [](auto&) {}, 1572864, 15728640, 6710886, 67108864, true},
      {"both windows", [](auto& o) { o.ReceiveWindowConn = 1 << 20, o.ReceiveWindow = 4 << 20; }, 1 << 20, 1 << 20,
       4 << 20, 4 << 20, true},
      {"discovery off", [](auto& o) { o.DisableMTUDiscovery = true; }, 1572864, 15728640, 6710886, 67108864, false},
  };
  for (const auto& w : windows) {
    SCOPED_TRACE(w.name);
    auto o = TuicProxyOption(443, {"windows", false, ""});
    w.set(o);
    auto a = test::Made(adapter::outbound::NewTuic(o));
    ASSERT_TRUE(a);
    const auto& q = a->client_options().quic;
    EXPECT_EQ(q.stream_window, w.stream);
    EXPECT_EQ(q.max_stream_window, w.max_stream);
    EXPECT_EQ(q.connection_window, w.conn);
    EXPECT_EQ(q.max_connection_window, w.max_conn);
    EXPECT_EQ(q.mtu_discovery, w.mtu_discovery);
  }
  auto bad = TuicProxyOption(443, {"bad", false, ""});
  bad.UDPOverStreamVersion = 3;
  auto refused = adapter::outbound::NewTuic(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "tuic 127.0.0.1:443 unknown udp over stream protocol version: 3");
}

}  // namespace
}  // namespace ferrox::listener::tuic_test
