// TrustTunnel over real TLS, our adapter against our server: a 64 MiB stream and a thousand
// datagrams byte-exact, the certificate pin and client certificates on both roads, and curl's
// CONNECT over HTTP/1.1 through the server to nginx, with the refusal a wrong password meets. Also
// the entry's refusals and choices of carriers.
#include <gtest/gtest.h>

#include "adapter/outbound/trusttunnel.hpp"
#include "common/convert/base64.hpp"
#include "component/ca/fingerprint.hpp"
#include "component/tls/engine/hpke.hpp"
#include "listener/fixture.hpp"
#include "listener/inbound/trusttunnel.hpp"
#include "listener/pair_matrix.hpp"
#include "listener/protocol_fixture.hpp"
#include "support/adapter_dial.hpp"
#include "support/co_run.hpp"
#include "support/ech_config.hpp"
#include "support/nginx.hpp"
#include "support/peer_process.hpp"
#include "support/stream_echo.hpp"
#include "transport/shadowsocks_support.hpp"

namespace ferrox::listener::trusttunnel_test {
namespace {

using namespace testing;
using ferrox::testing::CoRunner;
namespace ss_test = transport::testing_ss;
using TunnelListener = inbound::trusttunnel::Listener;

constexpr std::string_view kTunnelPassword = "tunnel: colon kept";

config::TrustTunnelServer TunnelRecord(const ServerCerts& certs) {
  config::TrustTunnelServer r;
  r.Enable = true;
  r.Listen = "127.0.0.1:0";
  r.Users = std::vector<config::AuthUser>{{"alice", std::string(kTunnelPassword)}};
  SetCerts(r, certs);
  return r;
}

std::shared_ptr<adapter::outbound::TrustTunnel> TunnelProxy(uint16_t port, bool quic = false) {
  adapter::outbound::TrustTunnelOption o;
  o.Quic = quic;
  o.Name = "tt";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UserName = "alice";
  o.Password = std::string(kTunnelPassword);
  o.SNI = "localhost";
  o.Cert.SkipCertVerify = true;
  o.UDP = true;
  return test::Made(adapter::outbound::NewTrustTunnel(o));
}

uint16_t TunnelPort(const TunnelListener& l) { return l.AddrList().at(0).Port(); }

// Both streams and the datagrams ride one pooled connection.
INSTANTIATE_TEST_SUITE_P(
    TrustTunnel, ProtocolPair,
    ::testing::Values(PairRow{
        "trusttunnel",
        [](const ServerCerts& certs) {
          return StartPairOf<TunnelListener>(TunnelRecord(certs), [](uint16_t port) { return TunnelProxy(port); });
        },
        64 << 20, {}, std::chrono::seconds(120),
        [](const constant::ProxyAdapterPtr& proxy) {
          EXPECT_EQ(std::dynamic_pointer_cast<adapter::outbound::TrustTunnel>(proxy)->pool().Size(), 1u);
        }}),
    PairRowName);

// HTTP/3: the entry's UDP carrier and the adapter's `quic`.
TEST(TrustTunnelPair, OverHttp3) {
  ServerCerts certs;
  config::TrustTunnelServer record = TunnelRecord(certs);
  record.Network = {"udp"};
  auto l = TunnelListener::New(DirectTunnel(), {}, record);
  ASSERT_TRUE(l) << l.error().Message();
  ASSERT_EQ((*l)->AddrList().size(), 1u);
  EXPECT_EQ((*l)->AddrList().at(0).Network(), "udp");
  CoRunner run;
  ss_test::EchoServer echo(run.executor());
  ss_test::UdpEcho udp_echo(run.executor());
  auto proxy = TunnelProxy(TunnelPort(**l), /*quic=*/true);
  auto conn = run.Run(test::Dial(proxy, test::Dest(fmt::format("127.0.0.1:{}", echo.Port()))));
  ASSERT_TRUE(conn) << conn.error().Message();
  run.Run(test::ExpectEcho(*conn, 3, {}, 4 << 20), std::chrono::seconds(120));
  const auto to = test::LoopbackUdp(udp_echo.Port());
  auto pc = run.Run(test::Listen(proxy, test::Dest(to.String(), constant::NetWork::kUDP)));
  ASSERT_TRUE(pc) << pc.error().Message();
  run.Run([&]() -> Task<void> {
    for (int i = 0; i < 100; ++i) {
      const std::string payload = fmt::format("h3 datagram {}", i);
      test::Datagram d = co_await test::RoundTrip(*pc, payload, to);
      EXPECT_EQ(d.data, payload);
      if (d.data != payload) break;
    }
  }(), std::chrono::seconds(60));
  (*pc)->Close();
  (*conn)->Close();
  proxy->Close();
  CloseAndWait(*l);
}

// The certificate settings on both roads: the adapter's pin of the server's certificate, and a
// service that requires a client certificate signed by its CA.
TEST(TrustTunnelPair, CertificatePinAndClientCertificateOnBothRoads) {
  ServerCerts certs;
  const std::string right_pin = component::ca::CalculateFingerprint(certs.leaf.der);
  const std::string wrong_pin = component::ca::CalculateFingerprint(test::TestCA("stranger").IssueLeaf().der);
  const test::IssuedCert client = certs.ca.IssueLeaf({.common_name = "client"});
  struct Case {
    std::string name;
    std::string pin;            // empty: skip-cert-verify
    bool require_client_cert;   // the service requires and verifies one
    bool offer_client_cert;
    std::string outcome;        // the echo, or a part of the error the tunnel fails with
    std::string quic_outcome;   // the same over HTTP/3 where it differs
  } cases[] = {
      {"right pin", right_pin, false, false, "certificates"},
      {"wrong pin", wrong_pin, false, false, "certificate fingerprints do not match"},
      {"client certificate required and offered", "", true, true, "certificates"},
      // QUIC carries the TLS alert certificate_required (116) as crypto error 0x100 + 116.
      {"client certificate required, none offered", "", true, false, "certificate required", "(code 0x174)"},
  };
  CoRunner run;
  ss_test::EchoServer echo(run.executor());
  for (const bool quic : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} over {}", c.name, quic ? "HTTP/3" : "HTTP/2"));
      config::TrustTunnelServer record = TunnelRecord(certs);
      record.Network = {quic ? "udp" : "tcp"};
      if (c.require_client_cert) {
        record.Tls.ClientAuthType = "require-and-verify";
        record.Tls.ClientAuthCert = certs.ca.Root().cert_pem;
      }
      auto l = TunnelListener::New(DirectTunnel(), {}, record);
      ASSERT_TRUE(l) << l.error().Message();
      adapter::outbound::TrustTunnelOption o;
      o.Name = "tt";
      o.Server = "127.0.0.1";
      o.Port = TunnelPort(**l);
      o.Quic = quic;
      o.UserName = "alice";
      o.Password = std::string(kTunnelPassword);
      o.SNI = "localhost";
      o.Cert.Fingerprint = c.pin;
      o.Cert.SkipCertVerify = c.pin.empty();
      if (c.offer_client_cert) {
        o.Cert.Certificate = certs.ca.ChainPem(client);
        o.Cert.PrivateKey = client.key_pem;
      }
      auto proxy = test::Made(adapter::outbound::NewTrustTunnel(o));
      auto conn = run.Run(test::Dial(proxy, test::Dest(fmt::format("127.0.0.1:{}", echo.Port()))));
      ASSERT_TRUE(conn) << conn.error().Message();
      const std::string got = run.Run(test::EchoOnce(*conn, "certificates"), std::chrono::seconds(30));
      const std::string& outcome = quic && !c.quic_outcome.empty() ? c.quic_outcome : c.outcome;
      EXPECT_NE(got.find(outcome), std::string::npos) << got;
      (*conn)->Close();
      proxy->Close();
      CloseAndWait(*l);
    }
  }
}

// ECH on the HTTP/3 road: the service's "ech-key" opens the adapter's sealed hello (a stream
// passes); a service without the key cannot, and the tunnel fails instead of falling back to the
// name in the clear.
TEST(TrustTunnelPair, EchOverHttp3) {
  auto key = *component::tls::engine::hpke::GenerateKeyPair();
  const auto ech_config = test::EchConfigBytes(7, key.public_key, {{1, 1}}, "public.example");
  const auto list = test::EchConfigListOf({ech_config});
  struct Case {
    const char* name;
    bool server_has_key;
    std::string outcome;  // what the first exchange reads: the echo, or the error that ended it
  } cases[] = {{"service holds the key", true, "sealed hello"},
               {"service without the key", false, "the server did not accept ECH"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerCerts certs;
    config::TrustTunnelServer record = TunnelRecord(certs);
    record.Network = {"udp"};
    if (tc.server_has_key) record.Tls.EchKey = test::EchKeysPem(key.private_key, ech_config);
    auto l = TunnelListener::New(DirectTunnel(), {}, record);
    ASSERT_TRUE(l) << l.error().Message();
    CoRunner run;
    ss_test::EchoServer echo(run.executor());
    adapter::outbound::TrustTunnelOption o;
    o.Quic = true;
    o.Name = "tt";
    o.Server = "127.0.0.1";
    o.Port = TunnelPort(**l);
    o.UserName = "alice";
    o.Password = std::string(kTunnelPassword);
    o.SNI = "localhost";
    o.Cert.SkipCertVerify = true;
    o.ECHOpts.Enable = true;
    o.ECHOpts.Config = common::convert::Base64Encode(
        std::string_view(reinterpret_cast<const char*>(list.data()), list.size()), common::convert::Base64Alphabet::kStd);
    auto proxy = test::Made(adapter::outbound::NewTrustTunnel(o));
    // The tunnel is opened by the first exchange: its outcome tells whether the hello was opened.
    auto conn = run.Run(test::Dial(proxy, test::Dest(fmt::format("127.0.0.1:{}", echo.Port()))));
    ASSERT_TRUE(conn) << conn.error().Message();
    const std::string got = run.Run(test::EchoOnce(*conn, "sealed hello"), std::chrono::seconds(30));
    EXPECT_NE(got.find(tc.outcome), std::string::npos) << got;
    (*conn)->Close();
    proxy->Close();
    CloseAndWait(*l);
  }
}

// curl speaks HTTP/1.1 CONNECT to the server (TLS to the proxy, then plain HTTP to nginx through
// the tunnel); a wrong password is answered 407.
TEST(TrustTunnelPeers, CurlConnectReachesNginx) {
  FERROX_REQUIRE_PROGRAM("curl");
  FERROX_REQUIRE_PROGRAM("nginx");
  test::Nginx nginx;
  const uint16_t web = nginx.NewPort();
  ASSERT_TRUE(nginx.Start(fmt::format(
      "server {{ listen 127.0.0.1:{}; location / {{ return 200 \"through the tunnel\\n\"; }} }}\n", web)));
  ServerCerts certs;
  auto l = TunnelListener::New(DirectTunnel(), {}, TunnelRecord(certs));
  ASSERT_TRUE(l) << l.error().Message();
  auto curl = [&](std::string_view password) {
    return test::Shell(fmt::format(
        "curl -sS --max-time 20 --proxytunnel --proxy https://127.0.0.1:{} --proxy-cacert {} "
        "--proxy-user 'alice:{}' -w '|%{{http_connect}}' http://127.0.0.1:{}/ 2>/dev/null",
        TunnelPort(**l), certs.root, password, web));
  };
  EXPECT_EQ(curl(kTunnelPassword).out, "through the tunnel\n|200");
  EXPECT_EQ(curl("wrong").out, "|407");
  CloseAndWait(*l);
}

TEST(TrustTunnelServer, EntryRefusalsAndCarriers) {
  ServerCerts certs;
  config::TrustTunnelServer no_key = TunnelRecord(certs);
  no_key.Tls.PrivateKey.clear();
  config::TrustTunnelServer quic_only = TunnelRecord(certs);
  quic_only.Network = {"quic"};
  config::TrustTunnelServer both = TunnelRecord(certs);
  both.Network = {"TCP", "udp6"};
  struct Case {
    config::TrustTunnelServer record;
    std::string error;  // empty: it starts
    size_t sockets = 0;
  } cases[] = {
      {no_key, "disallow using TrustTunnel without certificates config"},
      {quic_only, "", 0},
      {both, "", 2},
  };
  for (const auto& c : cases) {
    auto l = TunnelListener::New(DirectTunnel(), {}, c.record);
    if (c.error.empty()) {
      ASSERT_TRUE(l) << l.error().Message();
      EXPECT_EQ((*l)->AddrList().size(), c.sockets);
      CloseAndWait(*l);
    } else {
      ASSERT_FALSE(l);
      EXPECT_EQ(l.error().Message(), c.error);
    }
  }
}

TEST(TrustTunnelServer, LaterUserEntryWins) {
  const config::AuthUsers users = std::vector<inbound::AuthUser>{{"bob", "first"}, {"bob", "second"}};
  EXPECT_EQ(inbound::trusttunnel::UserPasswords(users).at("bob"), "second");
}

}  // namespace
}  // namespace ferrox::listener::trusttunnel_test
