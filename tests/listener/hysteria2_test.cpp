// The Hysteria2 inbound: probes that do not authenticate see the masquerade site (a reverse proxy
// to nginx here), the masquerade settings it refuses, and the authenticated user on every session,
// streams and UDP flows alike.
#include <gtest/gtest.h>

#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapter/outbound/hysteria2.hpp"
#include "listener/fixture.hpp"
#include "listener/inbound/hysteria2.hpp"
#include "listener/protocol_fixture.hpp"
#include "listener/registry.hpp"
#include "common/yaml/value.hpp"
#include "support/adapter_dial.hpp"
#include "support/co_run.hpp"
#include "support/nginx.hpp"
#include "transport/http3/h3_session.hpp"
#include "transport/quic/endpoint.hpp"

namespace ferrox::listener::hysteria2_test {
namespace {

using namespace testing;
using ferrox::testing::CoRunner;
using Hy2Listener = inbound::hysteria2::Listener;

config::Hysteria2Server Hy2Record(const ServerCerts& certs, std::string masquerade = {}) {
  config::Hysteria2Server r;
  r.Enable = true;
  r.Listen = "127.0.0.1:0";
  r.Users = {{"alice", "s3cret"}};
  r.Tls.Certificate = certs.CertPem();
  r.Tls.PrivateKey = certs.KeyPem();
  r.Masquerade = std::move(masquerade);
  return r;
}

uint16_t Hy2Port(const Hy2Listener& l) { return l.AddrList().at(0).Port(); }

struct Probe {
  const char* name;
  const char* method;
  const char* authority;
  const char* path;
  const char* auth;  // the hysteria-auth field, if any
};

// Each probe over one unauthenticated HTTP/3 connection: status and body.
Task<std::vector<std::pair<unsigned, std::string>>> ProbeSite(uint16_t port, std::vector<Probe> probes) {
  std::vector<std::pair<unsigned, std::string>> got;
  auto sock = common::net::UdpConn::Listen(co_await asio::this_coro::executor,
                                           asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  EXPECT_TRUE(sock.has_value());
  if (!sock) co_return got;
  transport::quic::ClientOptions o;
  o.alpn = {"h3"};
  o.server_name = "localhost";
  o.insecure = true;
  auto quic = co_await transport::quic::Dial(
      *sock, common::net::Addr::Udp(common::net::AddrPort{*common::net::IPAddr::Parse("127.0.0.1"), port}), o);
  EXPECT_TRUE(quic.has_value()) << quic.error().Message();
  if (!quic) co_return got;
  auto h3 = component::http::H3Client::Start(*quic);
  for (const auto& p : probes) {
    component::http::Request req;
    req.method = p.method;
    if (p.auth) req.headers.Add("hysteria-auth", p.auth);
    auto r = co_await h3->RoundTrip(context::Context::Background(), req, "https", p.authority, p.path);
    EXPECT_TRUE(r.has_value()) << p.name << ": " << r.error().Message();
    got.emplace_back(r ? r->status : 0, r ? r->body : "");
  }
  h3->Close();
  co_return got;
}

TEST(Hysteria2Inbound, MasqueradeProxiesToTheSite) {
  FERROX_REQUIRE_PROGRAM("nginx");
  test::Nginx nginx;
  const uint16_t site = nginx.NewPort();
  ASSERT_TRUE(nginx.Start(fmt::format(
      " server {{ listen 127.0.0.1:{}; default_type text/plain;\n"
      "  location /www/ {{ return 200 \"nginx page host=$host uri=$uri args=$args method=$request_method\"; }}\n"
      " }}\n",
      site)));
  ServerCerts certs;
  auto l = Hy2Listener::New(DirectTunnel(), {}, Hy2Record(certs, fmt::format("http://127.0.0.1:{}/www?from=masq", site)));
  ASSERT_TRUE(l) << l.error().Message();
  // An upstream that refuses: a port nothing listens on.
  const uint16_t closed = nginx.NewPort();
  auto dead = Hy2Listener::New(DirectTunnel(), {}, Hy2Record(certs, fmt::format("http://127.0.0.1:{}/", closed)));
  ASSERT_TRUE(dead) << dead.error().Message();
  CoRunner run;
  const std::vector<Probe> probes = {
      {"plain GET", "GET", "site.example", "/index.html?q=1", nullptr},
      {"wrong password", "POST", "hysteria", "/auth", "wrong"},
      {"right password, wrong path", "POST", "hysteria", "/other", "s3cret"},
  };
  auto got = run.Run(ProbeSite(Hy2Port(**l), probes), std::chrono::seconds(60));
  ASSERT_EQ(got.size(), probes.size());
  EXPECT_EQ(got[0], (std::pair<unsigned, std::string>{
                        200, "nginx page host=site.example uri=/www/index.html args=from=masq&q=1 method=GET"}));
  EXPECT_EQ(got[1], (std::pair<unsigned, std::string>{200, "nginx page host=hysteria uri=/www/auth args=from=masq "
                                                           "method=POST"}));
  EXPECT_EQ(got[2], (std::pair<unsigned, std::string>{200, "nginx page host=hysteria uri=/www/other args=from=masq "
                                                           "method=POST"}));
  auto failed = run.Run(ProbeSite(Hy2Port(**dead), {probes[0]}), std::chrono::seconds(60));
  EXPECT_EQ(failed, (std::vector<std::pair<unsigned, std::string>>{{502, ""}}));
  (*l)->Close();
  (*dead)->Close();
}

TEST(Hysteria2Inbound, MasqueradeSettings) {
  ServerCerts certs;
  struct Case {
    std::string url;
    std::string error;  // empty: accepted
  } cases[] = {
      {"", ""},
      {"file:///srv/www", ""},
      {"https://example.com/", ""},
      {"ftp://example.com/", "unknown masquerade URL scheme: ftp"},
      {"http://example.com:port/", "parse masquerade URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto l = Hy2Listener::New(DirectTunnel(), {}, Hy2Record(certs, c.url));
    if (c.error.empty()) {
      EXPECT_TRUE(l) << l.error().Message();
      if (l) (*l)->Close();
    } else {
      ASSERT_FALSE(l);
      EXPECT_EQ(l.error().Message().substr(0, c.error.size()), c.error);
    }
  }
}

// The user the password names and the client's address reach the tunnel with every session: a
// stream and a UDP flow.
TEST(Hysteria2Inbound, SessionsCarryTheUser) {
  ServerCerts certs;
  auto tunnel = std::make_shared<RecordingTunnel>();
  auto l = Hy2Listener::New(tunnel, {}, Hy2Record(certs));
  ASSERT_TRUE(l) << l.error().Message();
  adapter::outbound::Hysteria2Option o;
  o.Name = "hy2";
  o.Server = "127.0.0.1";
  o.Port = Hy2Port(**l);
  o.Password = "s3cret";
  o.SNI = "localhost";
  o.Cert.SkipCertVerify = true;
  auto proxy = test::Made(adapter::outbound::NewHysteria2(o));
  ASSERT_TRUE(proxy);
  CoRunner run;
  auto conn = run.Run(test::Dial(proxy, test::Dest("192.0.2.1:80")), std::chrono::seconds(60));
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_TRUE(tunnel->WaitFor(1));
  auto pc = run.Run(test::Listen(proxy, test::Dest("192.0.2.1:53", constant::NetWork::kUDP)));
  ASSERT_TRUE(pc) << pc.error().Message();
  // One datagram, sent once, reaches the tunnel. The client's connection lives on this runner: the
  // wait runs on it too, or the datagram would sit unsent while the thread slept.
  const bool arrived = run.Run([](constant::PacketConnPtr pc, std::shared_ptr<RecordingTunnel> tunnel) -> Task<bool> {
    auto w = co_await test::WriteTo(pc, "datagram", test::LoopbackUdp(53));
    EXPECT_FALSE(w.err) << w.err.Message();
    co_return co_await ferrox::testing::Eventually([&] { return tunnel->Records().size() >= 2; },
                                                   std::chrono::seconds(20));
  }(*pc, tunnel), std::chrono::seconds(60));
  ASSERT_TRUE(arrived);
  // Every record names the user and the client's address; both networks came.
  const auto records = tunnel->Records();
  std::set<constant::NetWork> networks;
  for (const auto& md : records) {
    networks.insert(md->NetWork);
    EXPECT_EQ(md->InUser, "alice");
    EXPECT_EQ(md->SrcIP.String(), "127.0.0.1");
    EXPECT_NE(md->SrcPort, 0);
    EXPECT_EQ(md->Type, constant::Type::kHysteria2);
  }
  EXPECT_EQ(networks, (std::set<constant::NetWork>{constant::NetWork::kTCP, constant::NetWork::kUDP}));
  (*conn)->Close();
  (*pc)->Close();
  (*l)->Close();
}

// "mux-option" is read from the entry: two entries that differ only there are not equal (a reload
// restarts the server), and the server's record carries it.
TEST(Hysteria2Inbound, EntryCarriesItsMuxOption) {
  const auto parse = [](std::string_view extra) {
    auto l = ParseListener(*common::yaml::Parse(fmt::format(
        "{{name: hy, type: hysteria2, listen: 127.0.0.1, port: 0, users: {{alice: pw}}, certificate: \"\", "
        "private-key: \"\"{}}}",
        extra)));
    EXPECT_TRUE(l) << l.error().Message();
    return l ? *l : nullptr;
  };
  auto plain = parse("");
  auto padded = parse(", mux-option: {padding: true}");
  auto padded_again = parse(", mux-option: {padding: true}");
  ASSERT_TRUE(plain && padded && padded_again);
  EXPECT_FALSE(plain->Config()->Equal(*padded->Config()));
  EXPECT_TRUE(padded->Config()->Equal(*padded_again->Config()));
  const auto& record = static_cast<const inbound::TypedConfig<inbound::Hysteria2Option>&>(*padded->Config());
  const std::string text = record.Record().Server.String();
  EXPECT_NE(text.find(R"("mux-option":{"padding":true)"), std::string::npos) << text;
}

// The adapter's four receive windows and its congestion window reach its QUIC connection (BBR
// runs there, neither side fixing a rate): 10 packets of 1252 bytes, grown only by the few bytes
// the first exchange had acknowledged.
TEST(Hysteria2Inbound, AdapterWindowsReachItsConnection) {
  ServerCerts certs;
  auto l = Hy2Listener::New(std::make_shared<RecordingTunnel>(), {}, Hy2Record(certs));
  ASSERT_TRUE(l) << l.error().Message();
  adapter::outbound::Hysteria2Option o;
  o.Name = "hy2";
  o.Server = "127.0.0.1";
  o.Port = Hy2Port(**l);
  o.Password = "s3cret";
  o.SNI = "localhost";
  o.Cert.SkipCertVerify = true;
  o.InitialStreamReceiveWindow = 1 << 20;
  o.MaxStreamReceiveWindow = 4 << 20;
  o.InitialConnectionReceiveWindow = 2 << 20;
  o.MaxConnectionReceiveWindow = 16 << 20;
  o.CWND = 10;
  auto proxy = test::Made(adapter::outbound::NewHysteria2(o));
  ASSERT_TRUE(proxy);
  CoRunner run;
  auto conn = run.Run(test::Dial(proxy, test::Dest("192.0.2.1:80")), std::chrono::seconds(60));
  ASSERT_TRUE(conn) << conn.error().Message();
  auto quic = proxy->client()->Current();
  ASSERT_TRUE(quic);
  EXPECT_EQ(quic->Flow(), (transport::quic::Connection::FlowSettings{1 << 20, 2 << 20, 4 << 20, 16 << 20, true}));
  const int64_t window = run.Run(asio::co_spawn(
      quic->GetExecutor(),
      [](transport::quic::ConnectionPtr c) -> Task<int64_t> { co_return c->Sender()->GetCongestionWindow(); }(quic),
      asio::use_awaitable));
  EXPECT_GE(window, 10 * 1252);
  EXPECT_LT(window, 10 * 1252 + (16 << 10));
  (*conn)->Close();
  (*l)->Close();
}

}  // namespace
}  // namespace ferrox::listener::hysteria2_test
