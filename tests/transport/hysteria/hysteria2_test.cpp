// Our version 2 client against our server, beneath the HTTP/3 authentication (a stand-in carries
// the credential): TCP streams and fragmented UDP byte for byte, with and without Salamander and
// while hopping over a port range; the rates each side picks; refused credentials and dials.
#include <set>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text.hpp"
#include "common/net/deadline/pipe.hpp"
#include "support/co_run.hpp"
#include "support/datagram_echo.hpp"
#include "support/stream_echo.hpp"
#include "support/udp_server.hpp"
#include "support/peer_process.hpp"
#include "support/test_ca.hpp"
#include "transport/hysteria/hysteria_fixture.hpp"
#include "component/tls/engine/hpke.hpp"
#include "support/ech_config.hpp"
#include "support/packet_tap.hpp"
#include "transport/hysteria/stub_auth.hpp"
#include "transport/hysteria/switch_sender.hpp"
#include "transport/http3/h3_session.hpp"
#include "transport/hysteria/v2/client.hpp"
#include "transport/hysteria/v2/h3_auth.hpp"
#include "transport/hysteria/v2/server.hpp"

namespace ferrox::transport::hysteria::v2 {
namespace {

using test_support::LoopbackCarrier;
using test_support::LoopbackUdp;
using testing::CoRunner;

// A stream target that echoes, in memory.
Task<Result<common::net::ConnPtr>> DialEcho(std::string address, std::string) {
  if (address != "echo.test:80") co_return Error::New("connection refused");
  auto [a, b] = common::net::deadline::Pipe(co_await asio::this_coro::executor);
  common::runtime::Spawn(
      a->GetExecutor(),
      test::ServeEcho(b),
      "test echo");
  co_return common::net::ConnPtr(a);
}

struct V2Pair {
  test_support::Pki pki;
  quic::ServerPtr endpoint;
  std::shared_ptr<Server> server;
  std::shared_ptr<test_support::FanInPacketConn> fan;

  bool h3 = false;
  std::vector<uint8_t> ech_list;  // with `ech`: the server's ECHConfigList

  V2Pair(CoRunner& run, ObfuscatorPtr obfs = nullptr, size_t ports = 1, ServerOptions o = Defaults(),
         std::shared_ptr<AuthFront> front = std::make_shared<test_support::StubAuthFront>(), bool ech = false,
         bool serve = true)
      : h3(std::dynamic_pointer_cast<H3AuthFront>(front) != nullptr) {
    fan = std::make_shared<test_support::FanInPacketConn>(run.executor(), ports);
    fan->Start();
    common::net::PacketConnPtr pc = fan;
    if (obfs) pc = NewObfsPacketConn(pc, obfs);
    auto quic_options = pki.Server("h3");
    quic_options.sender = SwitchableSenders();  // as the inbound sets it up
    if (ech) {
      auto key = *component::tls::engine::hpke::GenerateKeyPair();
      auto config = test::EchConfigBytes(1, key.public_key, {{1, 1}}, "public.example");
      ech_list = test::EchConfigListOf({config});
      auto keys = std::make_shared<const component::tls::EchServerKeys>(
          component::tls::EchServerKeys{{config, key.private_key, true}});
      quic_options.ech_keys = [keys] { return keys; };
    }
    auto s = quic::Server::Listen(pc, quic_options);
    EXPECT_TRUE(s.has_value());
    endpoint = *s;
    server = std::make_shared<Server>(std::move(o), std::move(front));
    if (serve) common::runtime::Spawn(run.executor(), server->Serve(endpoint), "test v2 server");
  }
  ~V2Pair() { endpoint->Close(); }

  static ServerOptions Defaults() {
    ServerOptions o;
    o.users = {{"s3cret", "alice"}};
    o.dial = DialEcho;
    o.listen = [](std::string, common::net::Addr) -> Task<Result<common::net::PacketConnPtr>> {
      co_return LoopbackUdp(co_await asio::this_coro::executor);
    };
    return o;
  }

  ClientOptions Client(std::string password = "s3cret") const {
    ClientOptions o;
    o.carrier = LoopbackCarrier(fan->Ports()[0]);
    o.quic = pki.Client("h3");
    o.password = std::move(password);
    o.up = 6'250'000;
    o.down = 12'500'000;
    o.auth = h3 ? H3AuthExchange() : test_support::StubAuthExchange();
    if (!ech_list.empty()) {
      o.quic.ech = [list = ech_list]() -> Task<Result<std::vector<uint8_t>>> { co_return list; };
    }
    return o;
  }
};

// `count` packets of varied sizes up to 65,507 bytes through `session` to the echo at `to`, each
// back byte for byte.
Task<void> ExpectUdpEcho(common::net::PacketConnPtr session, common::net::Addr to, int count) {
  std::vector<size_t> sizes;
  for (int i = 0; i < count; ++i) sizes.push_back(i % 50 == 0 ? 65507 - size_t(i) % 4000 : 1 + size_t(i) * 7919 % 1800);
  co_await test::ExpectDatagramEcho(std::move(session), to, std::move(sizes));
}

// With and without Salamander as separate cases: each moves 128 MiB through QUIC, and the
// sanitised build needs minutes for one, so the shards run them side by side.
class Hysteria2Obfuscation : public ::testing::TestWithParam<bool> {};

TEST_P(Hysteria2Obfuscation, TcpAndUdpByteForByte) {
  const bool salamander = GetParam();
  CoRunner run;
  test::UdpEcho echo;
  auto obfs = salamander ? NewSalamander("hunter2-salamander") : nullptr;
  V2Pair pair(run, obfs);
  auto o = pair.Client();
  o.carrier.obfs = obfs;
  auto client = Client::New(std::move(o));
  run.Run([&]() -> Task<void> {
    auto tcp = co_await client->DialTcp("echo.test:80");
    EXPECT_TRUE(tcp.has_value()) << tcp.error().Message();
    if (!tcp) co_return;
    co_await test::ExpectEcho(*tcp, 3, {}, 64 << 20);
    // The server said "no limit": the client sends at its own rate; the server at the client's
    // receive rate.
    EXPECT_EQ(client->SendRate(), 6'250'000u);
    EXPECT_EQ(pair.server->LastSendRate(), 12'500'000u);
    auto udp = co_await client->DialUdp();
    EXPECT_TRUE(udp.has_value()) << udp.error().Message();
    if (!udp) co_return;
    co_await ExpectUdpEcho(*udp, UdpAddrOf("127.0.0.1", echo.Port()), 10000);
    (*udp)->Close();
    auto refused = co_await client->DialTcp("nowhere.test:80");
    EXPECT_EQ(refused.error().Message(), "hysteria2: dial nowhere.test:80: connection refused");
    co_await client->Close();
    EXPECT_EQ((co_await client->DialTcp("echo.test:80")).error().Message(), "closed");
  }(), std::chrono::seconds(480));
}

INSTANTIATE_TEST_SUITE_P(Hysteria2Pair, Hysteria2Obfuscation, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "salamander" : "plain"; });

// The client hops over the server's ports through a transfer, nothing lost. Hops wait until the
// handshake is confirmed: at 50 ms the first interval ends long before that (a server drops
// handshake packets from a second address, and the connection would never come up). The volume is
// sized so that a loaded machine still sees dozens of hops within the bound (the large transfer is
// the test above).
TEST(Hysteria2Pair, PortHoppingWhileTransferring) {
  struct Case {
    int interval_ms;
    size_t tcp_bytes;
    int datagrams;
  };
  for (const Case& c : {Case{300, 8 << 20, 200}, Case{50, 1 << 20, 50}}) {
    SCOPED_TRACE(c.interval_ms);
    CoRunner run;
    test::UdpEcho echo;
    auto obfs = NewSalamander("hop-password");
    V2Pair pair(run, obfs, 4);
    auto o = pair.Client();
    auto opened = std::make_shared<std::atomic<int>>(0);
    o.carrier = LoopbackCarrier(0, opened);
    o.carrier.hop_ports = pair.fan->Ports();
    o.carrier.hop_interval = std::chrono::milliseconds(c.interval_ms);
    o.carrier.obfs = obfs;
    auto client = Client::New(std::move(o));
    run.Run([&]() -> Task<void> {
      auto tcp = co_await client->DialTcp("echo.test:80");
      EXPECT_TRUE(tcp.has_value()) << tcp.error().Message();
      if (!tcp) co_return;
      auto udp = co_await client->DialUdp();
      EXPECT_TRUE(udp.has_value()) << udp.error().Message();
      if (!udp) co_return;
      using namespace asio::experimental::awaitable_operators;
      co_await (test::ExpectEcho(*tcp, 5, {}, c.tcp_bytes) &&
                ExpectUdpEcho(*udp, UdpAddrOf("127.0.0.1", echo.Port()), c.datagrams));
      co_await client->Close();
    }(), std::chrono::seconds(400));
    EXPECT_GT(*opened, 4);
    EXPECT_GE(pair.fan->PortsHit(), 2u);
  }
}

TEST(Hysteria2Pair, CredentialsAndRates) {
  struct Case {
    const char* name;
    bool ignore_client_bandwidth;
    uint64_t server_up, server_down, client_up;
    uint64_t client_rate, server_rate;
  };
  const Case cases[] = {
      {"server limits below the client", false, 1'000'000, 3'000'000, 6'250'000, 3'000'000, 1'000'000},
      {"auto: BBR on both sides", true, 0, 0, 6'250'000, 0, 0},
      {"client without rate", false, 0, 0, 0, 0, 12'500'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoRunner run;
    auto so = V2Pair::Defaults();
    so.ignore_client_bandwidth = c.ignore_client_bandwidth;
    so.up = c.server_up;
    so.down = c.server_down;
    V2Pair pair(run, nullptr, 1, so);
    auto o = pair.Client();
    o.up = c.client_up;
    auto client = Client::New(std::move(o));
    auto wrong = Client::New(pair.Client("wrong"));
    run.Run([&]() -> Task<void> {
      auto tcp = co_await client->DialTcp("echo.test:80");
      EXPECT_TRUE(tcp.has_value()) << tcp.error().Message();
      if (tcp) co_await test::ExpectEcho(*tcp, 1, {}, 1 << 20);
      EXPECT_EQ(client->SendRate(), c.client_rate);
      EXPECT_EQ(pair.server->LastSendRate(), c.server_rate);
      auto refused = co_await wrong->DialTcp("echo.test:80");
      EXPECT_EQ(refused.error().Message(), "hysteria2: authentication failed, HTTP status 404");
      co_await client->Close();
    }());
  }
}

// Where no rate is fixed, BBR starts from each side's configured window (0: 32 packets of 1252
// bytes), read just after the stream's first exchange (which grows it by the few bytes acknowledged).
TEST(Hysteria2Pair, BbrStartsFromTheConfiguredWindow) {
  struct Case {
    uint32_t client_cwnd, server_cwnd;
  } cases[] = {{0, 0}, {10, 100}};
  const auto window_of = [](quic::ConnectionPtr conn) -> Task<int64_t> {
    co_return co_await asio::co_spawn(
        conn->GetExecutor(),
        [](quic::ConnectionPtr c) -> Task<int64_t> { co_return c->Sender()->GetCongestionWindow(); }(conn),
        asio::use_awaitable);
  };
  const auto expect_window = [](int64_t got, uint32_t packets) {
    const int64_t initial = (packets ? packets : 32) * 1252;
    EXPECT_GE(got, initial);
    EXPECT_LT(got, initial + (16 << 10));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("client {} server {}", c.client_cwnd, c.server_cwnd));
    CoRunner run;
    auto so = V2Pair::Defaults();
    so.ignore_client_bandwidth = true;
    so.cwnd = c.server_cwnd;
    V2Pair pair(run, nullptr, 1, so, std::make_shared<test_support::StubAuthFront>(), false, /*serve=*/false);
    auto accepted = std::make_shared<quic::ConnectionPtr>();
    common::runtime::Spawn(
        run.executor(),
        [](quic::ServerPtr endpoint, std::shared_ptr<Server> server, std::shared_ptr<quic::ConnectionPtr> out) -> Task<void> {
          auto conn = co_await endpoint->Accept();
          if (!conn) co_return;
          *out = *conn;
          co_await server->ServeConnection(*conn);
        }(pair.endpoint, pair.server, accepted),
        "test v2 server");
    auto o = pair.Client();
    o.cwnd = c.client_cwnd;
    auto client = Client::New(std::move(o));
    run.Run([&]() -> Task<void> {
      auto tcp = co_await client->DialTcp("echo.test:80");
      EXPECT_TRUE(tcp.has_value()) << tcp.error().Message();
      EXPECT_EQ(client->SendRate(), 0u);
      expect_window(co_await window_of(client->Current()), c.client_cwnd);
      EXPECT_TRUE(*accepted);
      if (*accepted) expect_window(co_await window_of(*accepted), c.server_cwnd);
      co_await client->Close();
    }());
  }
}

// The server's tasks hold it: once every other holder has let go, the open endpoint is still
// served, connection by connection.
TEST(Hysteria2Pair, ServerServesOnAfterItsHoldersLetGo) {
  CoRunner run;
  V2Pair pair(run);
  pair.server.reset();
  auto client = Client::New(pair.Client());
  run.Run([&]() -> Task<void> {
    auto tcp = co_await client->DialTcp("echo.test:80");
    EXPECT_TRUE(tcp.has_value()) << tcp.error().Message();
    if (tcp) co_await test::ExpectEcho(*tcp, 1, {}, 64 << 10);
    co_await client->Close();
  }());
}

// The real exchange over HTTP/3: proxying works after it; a probe without credentials, with a
// wrong one, or with the right one on the wrong path sees only the masquerade site.
TEST(Hysteria2Auth, OverHttp3WithMasquerade) {
  CoRunner run;
  test::UdpEcho echo;
  auto masquerade = [](component::http::Request req) -> Task<component::http::Response> {
    co_return component::http::TextResponse(200, "masquerade site " + req.target + "\n");
  };
  V2Pair pair(run, nullptr, 1, V2Pair::Defaults(), std::make_shared<H3AuthFront>(masquerade));
  auto client = Client::New(pair.Client());
  auto wrong = Client::New(pair.Client("wrong"));
  run.Run([&]() -> Task<void> {
    auto tcp = co_await client->DialTcp("echo.test:80");
    EXPECT_TRUE(tcp.has_value()) << tcp.error().Message();
    if (tcp) co_await test::ExpectEcho(*tcp, 2, {}, 4 << 20);
    EXPECT_EQ(client->SendRate(), 6'250'000u);
    auto udp = co_await client->DialUdp();
    EXPECT_TRUE(udp.has_value()) << udp.error().Message();
    if (udp) co_await ExpectUdpEcho(*udp, UdpAddrOf("127.0.0.1", echo.Port()), 100);
    EXPECT_EQ((co_await wrong->DialTcp("echo.test:80")).error().Message(),
              "hysteria2: authentication failed, HTTP status 200");

    auto quic = co_await quic::Dial(LoopbackUdp(co_await asio::this_coro::executor),
                                    common::net::Addr::Udp(common::net::AddrPort{
                                        common::net::IPAddr::Parse("127.0.0.1").value(), pair.fan->Ports()[0]}),
                                    pair.pki.Client("h3"));
    EXPECT_TRUE(quic.has_value()) << quic.error().Message();
    if (!quic) co_return;
    auto probe = component::http::H3Client::Start(*quic);
    struct Probe {
      const char* method;
      const char* authority;
      const char* path;
      const char* auth;
    };
    for (const Probe& p : {Probe{"GET", "localhost", "/index.html", nullptr}, Probe{"POST", "hysteria", "/auth", "wrong"},
                           Probe{"POST", "hysteria", "/other", "s3cret"}}) {
      component::http::Request req;
      req.method = p.method;
      if (p.auth) req.headers.Add("hysteria-auth", p.auth);
      auto r = co_await probe->RoundTrip(context::Context::Background(), req, "https", p.authority, p.path);
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      if (!r) continue;
      EXPECT_EQ(r->status, 200u) << p.path;
      EXPECT_EQ(r->body, std::string("masquerade site ") + p.path + "\n");
      EXPECT_FALSE(r->headers.Has("hysteria-udp"));
    }
    probe->Close();
    co_await client->Close();
  }(), std::chrono::seconds(120));
}

// tshark, an outside decoder, reads a whole exchange (the HTTP/3 authentication, then a proxied
// stream) with the client's key log as QUIC version 1: Initial, Handshake and 1-RTT packets all
// decrypt to frames, and the ClientHello offers h3. Both TLS roads: GnuTLS, and our own engine
// (with ECH, where the key log names the outer hello's random and only the public name shows).
TEST(Hysteria2Auth, TsharkDecodesTheExchangeWithTheKeyLog) {
  FERROX_REQUIRE_PROGRAM("tshark");
  for (bool ech : {false, true}) {
    SCOPED_TRACE(ech ? "ECH, our engine" : "GnuTLS");
    CoRunner run;
    auto masquerade = [](component::http::Request) -> Task<component::http::Response> {
      co_return component::http::TextResponse(404, "");
    };
    V2Pair pair(run, nullptr, 1, V2Pair::Defaults(), std::make_shared<H3AuthFront>(masquerade), ech);
    auto o = pair.Client();
    auto tap = std::make_shared<std::shared_ptr<test::TapPacketConn>>();
    o.carrier.listen = [tap]() -> Task<Result<common::net::PacketConnPtr>> {
      *tap = std::make_shared<test::TapPacketConn>(LoopbackUdp(co_await asio::this_coro::executor));
      co_return common::net::PacketConnPtr(*tap);
    };
    auto keys = std::make_shared<std::string>();
    o.quic.key_log = [keys](std::string_view line) { *keys += std::string(line) + "\n"; };
    auto client = Client::New(std::move(o));
    run.Run([&]() -> Task<void> {
      auto tcp = co_await client->DialTcp("echo.test:80");
      EXPECT_TRUE(tcp.has_value()) << tcp.error().Message();
      if (tcp) co_await test::ExpectEcho(*tcp, 4, {}, 256 << 10);
      co_await client->Close();
    }(), std::chrono::seconds(60));
    ASSERT_TRUE(*tap);
    const auto datagrams = (*tap)->Taken();
    test::TempDir dir;
    const std::string key_file = dir.Write("keys.log", *keys);
    (*tap)->WritePcap(dir.Path() + "/quic.pcap");
    // One line per datagram: versions, long-header types, header forms, frame types, what did not
    // decrypt, the offered protocols and the name.
    auto r = test::Shell(fmt::format(
        "timeout 60 tshark -n -r {}/quic.pcap -o tls.keylog_file:{} -d udp.port=={},quic -T fields -E occurrence=a "
        "-E aggregator=, -e quic.version -e quic.long.packet_type -e quic.header_form -e quic.frame_type "
        "-e quic.decryption_failed -e quic.remaining_payload -e tls.handshake.extensions_alpn_str "
        "-e tls.handshake.extensions_server_name 2>/dev/null",
        dir.Path(), key_file, (*tap)->LocalAddr().Port()));
    ASSERT_EQ(r.status, 0) << r.out;
    size_t lines = 0;
    std::set<std::string> long_types, names;
    bool short_header = false, h3 = false;
    for (std::string_view line : Split(r.out, '\n')) {
      if (line.empty()) continue;
      ++lines;
      std::vector<std::string> f;
      for (auto col : Split(line, '\t')) f.emplace_back(col);
      f.resize(8);
      SCOPED_TRACE(std::string(line));
      for (auto v : Split(f[0], ',')) {
        if (!v.empty()) EXPECT_EQ(v, "0x00000001");
      }
      for (auto t : Split(f[1], ',')) long_types.emplace(t);
      short_header |= f[2].find('0') != std::string::npos;
      EXPECT_FALSE(f[3].empty()) << "no frames decoded";
      EXPECT_TRUE(f[4].empty() && f[5].empty()) << "a packet did not decrypt";
      h3 |= f[6].find("h3") != std::string::npos;
      if (!f[7].empty()) names.emplace(f[7]);
    }
    EXPECT_EQ(lines, datagrams.size());
    EXPECT_TRUE(long_types.count("0") && long_types.count("2")) << "Initial and Handshake packets";
    EXPECT_TRUE(short_header);
    EXPECT_TRUE(h3);
    EXPECT_EQ(names, std::set<std::string>{ech ? "public.example" : "localhost"});
  }
}

TEST(Hysteria2Auth, HeaderValues) {
  EXPECT_EQ(ParseRx("12500000"), 12500000u);
  for (const char* bad : {"", "-1", "12x", " 1", "18446744073709551616"}) EXPECT_EQ(ParseRx(bad), 0u) << bad;
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseUdpFlag(yes)) << yes;
  for (const char* no : {"0", "false", "yes", "", "tRUE"}) EXPECT_FALSE(ParseUdpFlag(no)) << no;
}

}  // namespace
}  // namespace ferrox::transport::hysteria::v2
