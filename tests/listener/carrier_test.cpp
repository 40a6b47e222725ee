// VMess, VLESS and Trojan over the web-shaped carriers: our clients against v2ray's servers where
// v2ray speaks the carrier (WebSocket, HTTP/2, the HTTP disguise), v2ray's clients against our
// servers over WebSocket, and our own pair for the gRPC-style tunnel and XHTTP's modes. One case
// per carrier moves 64 MiB, the rest short streams. The XUDP and packet-address flows carry 1,000
// datagrams each.
#include <map>

#include <gtest/gtest.h>

#include "adapter/parser.hpp"
#include "listener/fixture.hpp"
#include "listener/inbound/carrier_server.hpp"
#include "listener/inbound/trojan.hpp"
#include "listener/inbound/vless.hpp"
#include "listener/inbound/vmess.hpp"
#include "listener/protocol_fixture.hpp"
#include "support/adapter_dial.hpp"
#include "support/co_run.hpp"
#include "support/nginx.hpp"
#include "support/stream_echo.hpp"
#include "transport/shadowsocks_support.hpp"

namespace ferrox::listener {
namespace {

using namespace testing;
using ferrox::testing::CoRunner;
namespace ss_test = transport::testing_ss;
namespace net = common::net;

constexpr std::string_view kId = "27848739-7e62-4138-9fd3-098a63964b6b";
constexpr std::string_view kCarrierPassword = "carrier-pw";
constexpr size_t kBig = 64 << 20;
constexpr size_t kShort = 200000;

enum class Proto { kVmess, kVless, kTrojan };

std::string_view NameOf(Proto p) {
  switch (p) {
    case Proto::kVmess: return "vmess";
    case Proto::kVless: return "vless";
    case Proto::kTrojan: return "trojan";
  }
  return "";
}

// Our proxy entry as a configuration file writes it; `carrier` adds the carrier's keys.
constant::ProxyAdapterPtr OurClient(Proto p, uint16_t port, std::string_view carrier) {
  std::string who;
  switch (p) {
    case Proto::kVmess: who = fmt::format("uuid: {}, alterId: 0, cipher: aes-128-gcm, servername: localhost", kId); break;
    case Proto::kVless: who = fmt::format("uuid: {}, servername: localhost", kId); break;
    case Proto::kTrojan: who = fmt::format("password: {}, sni: localhost", kCarrierPassword); break;
  }
  const std::string yaml = fmt::format("{{name: c, type: {}, server: 127.0.0.1, port: {}, udp: true, "
                                       "skip-cert-verify: true, {}, {}}}",
                                       NameOf(p), port, who, carrier);
  auto v = common::yaml::Parse(yaml);
  EXPECT_TRUE(v) << yaml;
  auto proxy = adapter::ParseProxy(*v);
  EXPECT_TRUE(proxy) << yaml << ": " << proxy.error().Message();
  return proxy ? *proxy : nullptr;
}

// v2ray's settings object for the protocol's one user: a server's, or a client's towards `port`.
std::string V2raySettings(Proto p, bool server, uint16_t port = 0) {
  switch (p) {
    case Proto::kVmess:
      return server ? fmt::format(R"({{"clients":[{{"id":"{}","alterId":0}}]}})", kId)
                    : fmt::format(R"({{"vnext":[{{"address":"127.0.0.1","port":{},"users":[{{"id":"{}","alterId":0}}]}}]}})",
                                  port, kId);
    case Proto::kVless:
      return server ? fmt::format(R"({{"clients":[{{"id":"{}"}}],"decryption":"none"}})", kId)
                    : fmt::format(
                          R"({{"vnext":[{{"address":"127.0.0.1","port":{},"users":[{{"id":"{}","encryption":"none"}}]}}]}})",
                          port, kId);
    case Proto::kTrojan:
      return server ? fmt::format(R"({{"clients":[{{"password":"{}"}}]}})", kCarrierPassword)
                    : fmt::format(R"({{"servers":[{{"address":"127.0.0.1","port":{},"password":"{}"}}]}})", port,
                                  kCarrierPassword);
  }
  return "";
}

// v2ray's streamSettings for `network` ("ws", "http" for HTTP/2, "tcp-http" for the disguise),
// with TLS from `certs` (server) or towards "localhost" (client) when `tls`.
std::string V2rayStream(std::string_view network, bool tls, const ServerCerts& certs, bool server) {
  std::string out;
  if (network == "ws") out = R"("network":"ws","wsSettings":{"path":"/ws"})";
  if (network == "http") out = R"("network":"http","httpSettings":{"host":["localhost"],"path":"/h2"})";
  if (network == "tcp-http") {
    out = R"("network":"tcp","tcpSettings":{"header":{"type":"http","request":{"path":["/x"]}}})";
  }
  if (tls) {
    out += server ? fmt::format(R"(,"security":"tls","tlsSettings":{{"certificates":[{{"certificateFile":"{}",)"
                                R"("keyFile":"{}"}}]}})",
                                certs.cert, certs.key)
                  : R"(,"security":"tls","tlsSettings":{"serverName":"localhost","allowInsecure":true})";
  }
  return "{" + out + "}";
}

struct PeerCase {
  Proto proto;
  std::string ours;       // our entry's carrier keys
  std::string network;    // v2ray's
  bool tls;
  size_t size;
};

// Our clients through v2ray's servers to an echo, byte for byte.
TEST(CarrierInterop, OurClientsThroughV2rayServers) {
  FERROX_REQUIRE_PROGRAM("v2ray");
  const PeerCase cases[] = {
      {Proto::kVmess, "network: ws, ws-opts: {path: /ws}", "ws", false, kBig},
      {Proto::kVmess, "network: ws, tls: true, ws-opts: {path: /ws}", "ws", true, kBig},
      {Proto::kVmess, "network: h2, tls: true, h2-opts: {host: [localhost], path: /h2}", "http", true, kBig},
      {Proto::kVmess, "network: http, http-opts: {path: [/x]}", "tcp-http", false, kBig},
      {Proto::kVless, "network: ws, ws-opts: {path: /ws}", "ws", false, kShort},
      {Proto::kVless, "network: ws, tls: true, ws-opts: {path: /ws, headers: {host: localhost}}", "ws", true, kShort},
      {Proto::kVless, "network: h2, tls: true, h2-opts: {host: [localhost], path: /h2}", "http", true, kShort},
      {Proto::kVless, "network: http, http-opts: {path: [/x]}", "tcp-http", false, kShort},
      {Proto::kTrojan, "network: ws, ws-opts: {path: /ws}", "ws", true, kShort},
  };
  ServerCerts certs;
  CoRunner run;
  ss_test::EchoServer echo(run.executor());
  uint32_t seed = 1;
  for (const PeerCase& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", NameOf(c.proto), c.ours));
    const uint16_t port = test::FreePort();
    const std::string config = certs.dir.Write(
        fmt::format("server-{}.json", seed),
        fmt::format(R"({{"log":{{"loglevel":"none"}},"inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"{}",)"
                    R"("settings":{},"streamSettings":{}}}],"outbounds":[{{"protocol":"freedom"}}]}})",
                    port, NameOf(c.proto), V2raySettings(c.proto, true), V2rayStream(c.network, c.tls, certs, true)));
    test::PeerProcess server({"v2ray", "-config", config});
    ASSERT_TRUE(server.WaitForPort(port)) << server.Output();
    auto client = OurClient(c.proto, port, c.ours);
    ASSERT_TRUE(client);
    auto conn = run.Run(test::Dial(client, test::Dest(fmt::format("127.0.0.1:{}", echo.Port()))));
    ASSERT_TRUE(conn) << conn.error().Message();
    run.Run(test::ExpectEcho(*conn, seed++, {}, c.size), std::chrono::seconds(180));
  }
}

// A server record on loopback with TLS when `tls` and the carriers named.
template <typename Record>
Record ServerRecord(const ServerCerts& certs, bool tls, std::string ws_path, std::string grpc) {
  Record r;
  r.Enable = true;
  r.Listen = "127.0.0.1:0";
  r.Stream.WsPath = std::move(ws_path);
  r.Stream.GrpcServiceName = std::move(grpc);
  if (tls) SetCerts(r, certs);
  return r;
}

struct Served {
  std::shared_ptr<constant::MultiAddrListener> listener;
  uint16_t Port() const { return listener->AddrList().at(0).Port(); }
};

Served Serve(Proto p, const ServerCerts& certs, bool tls, std::string ws_path, std::string grpc = "",
             config::XHTTPConfig xhttp = {}) {
  Result<std::shared_ptr<constant::MultiAddrListener>> l;
  switch (p) {
    case Proto::kVmess: {
      auto r = ServerRecord<config::VmessServer>(certs, tls, ws_path, grpc);
      r.Users = {{"bob", std::string(kId), 0}};
      auto made = vmess::Listener::New(DirectTunnel(), {}, r);
      if (made) l = std::shared_ptr<constant::MultiAddrListener>(*made); else l = made.error();
      break;
    }
    case Proto::kVless: {
      auto r = ServerRecord<config::VlessServer>(certs, tls, ws_path, grpc);
      r.Users = {{"bob", std::string(kId), ""}};
      r.XHTTPConfig = std::move(xhttp);
      auto made = inbound::vless::Listener::New(DirectTunnel(), {}, r);
      if (made) l = std::shared_ptr<constant::MultiAddrListener>(*made); else l = made.error();
      break;
    }
    case Proto::kTrojan: {
      auto r = ServerRecord<config::TrojanServer>(certs, tls, ws_path, grpc);
      r.Users = {{"bob", std::string(kCarrierPassword)}};
      auto made = inbound::trojan::Listener::New(DirectTunnel(), {}, r);
      if (made) l = std::shared_ptr<constant::MultiAddrListener>(*made); else l = made.error();
      break;
    }
  }
  EXPECT_TRUE(l) << l.error().Message();
  return Served{l ? *l : nullptr};
}

// v2ray's clients (a forwarder in front) through our servers over WebSocket: a first stream of
// `size`, then a second, short one.
TEST(CarrierInterop, V2rayClientsThroughOurServers) {
  FERROX_REQUIRE_PROGRAM("v2ray");
  struct Case {
    Proto proto;
    bool tls;
    size_t size;
  } cases[] = {{Proto::kVmess, false, kBig},
               {Proto::kVmess, true, kBig},
               {Proto::kVless, true, kShort},
               {Proto::kTrojan, true, kShort}};
  ServerCerts certs;
  CoRunner run;
  ss_test::EchoServer echo(run.executor());
  uint32_t seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} tls {}", NameOf(c.proto), c.tls));
    Served ours = Serve(c.proto, certs, c.tls, "/ws");
    ASSERT_TRUE(ours.listener);
    const uint16_t local = test::FreePort();
    const std::string config = certs.dir.Write(
        fmt::format("client-{}.json", seed),
        fmt::format(R"({{"log":{{"loglevel":"none"}},"inbounds":[{{"listen":"127.0.0.1","port":{},)"
                    R"("protocol":"dokodemo-door","settings":{{"address":"127.0.0.1","port":{},"network":"tcp"}}}}],)"
                    R"("outbounds":[{{"protocol":"{}","settings":{},"streamSettings":{}}}]}})",
                    local, echo.Port(), NameOf(c.proto),
                    V2raySettings(c.proto, false, ours.Port()),
                    V2rayStream("ws", c.tls, certs, false)));
    test::PeerProcess client({"v2ray", "-config", config});
    ASSERT_TRUE(client.WaitForPort(local)) << client.Output();
    auto conn = run.Run(net::TcpConn::Dial(run.executor(), ss_test::Loopback(local)));
    ASSERT_TRUE(conn) << conn.error().Message();
    run.Run(test::ExpectEcho(*conn, seed++, {}, c.size), std::chrono::seconds(180));
    run.Run(EchoThroughForwarder(local, seed++));
    ours.listener->Close();
  }
}

// Our clients and servers where no peer speaks the carrier: the gRPC-style tunnel (h2c and TLS)
// and every XHTTP mode, each server also answering WebSocket beside it.
TEST(CarrierPair, TunnelAndXhttpBetweenOurClientAndServer) {
  struct Case {
    Proto proto;
    bool tls;
    std::string grpc;
    std::string xhttp_mode;  // "-": no XHTTP on the server
    std::string ours;
    size_t size;
  } cases[] = {
      {Proto::kVmess, false, "gs", "-", "network: grpc, grpc-opts: {grpc-service-name: gs}", kBig},
      {Proto::kVless, true, "gs", "auto", "network: grpc, tls: true, grpc-opts: {grpc-service-name: gs, max-streams: 2}",
       kShort},
      {Proto::kTrojan, true, "gs", "-", "network: grpc, grpc-opts: {grpc-service-name: gs}", kShort},
      // WebSocket with early data: v2ray 4.34 does not take it, our server does.
      {Proto::kVmess, true, "gs", "-", "network: ws, tls: true, ws-opts: {path: '/ws?ed=2048'}", kBig},
      {Proto::kVless, true, "", "auto", "network: xhttp, tls: true, xhttp-opts: {path: /x, mode: packet-up}", kBig},
      {Proto::kVless, true, "gs", "auto", "network: xhttp, tls: true, xhttp-opts: {path: /x, mode: stream-up}", kShort},
      {Proto::kVless, true, "", "stream-one", "network: xhttp, tls: true, xhttp-opts: {path: /x, mode: stream-one}",
       kShort},
      // Pooled connections, one stream each, and a download side with settings of its own.
      {Proto::kVless, true, "", "auto",
       "network: xhttp, tls: true, xhttp-opts: {path: /x, mode: stream-up, reuse-settings: {h-max-request-times: '1'},"
       " download-settings: {host: d.test, headers: {X-Side: down}, x-padding-bytes: '0'}}",
       kShort},
      // HTTP/1.1 under TLS: the streams go chunked on connections of their own.
      {Proto::kVless, true, "", "auto",
       "network: xhttp, tls: true, alpn: [http/1.1], xhttp-opts: {path: /x, mode: stream-up}", kBig},
      {Proto::kVless, true, "", "auto",
       "network: xhttp, tls: true, alpn: [http/1.1], xhttp-opts: {path: /x, mode: stream-one}", kShort},
  };
  ServerCerts certs;
  CoRunner run;
  ss_test::EchoServer echo(run.executor());
  uint32_t seed = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", NameOf(c.proto), c.ours));
    config::XHTTPConfig x;
    if (c.xhttp_mode != "-") x = {.Path = "/x", .Mode = c.xhttp_mode};
    Served ours = Serve(c.proto, certs, c.tls, "/ws", c.grpc, x);
    ASSERT_TRUE(ours.listener);
    auto client = OurClient(c.proto, ours.Port(), c.ours);
    ASSERT_TRUE(client);
    for (int i = 0; i < 2; ++i) {
      // Made before the dial: a client with early data sends its opening request only with the
      // first write, and the server waits 10 s for a request head; making 64 MiB between the dial
      // and that write outlasted the wait on a slow (sanitised, loaded) run.
      const auto payload = test::RandomPayload(i == 0 ? c.size : kShort, seed++);
      auto conn = run.Run(test::Dial(client, test::Dest(fmt::format("127.0.0.1:{}", echo.Port()))));
      ASSERT_TRUE(conn) << conn.error().Message();
      run.Run(test::ExpectEchoed(*conn, payload, payload), std::chrono::seconds(180));
    }
    client->Close();
    ours.listener->Close();
  }
}

// XHTTP's packet-up mode through nginx as a real reverse proxy: HTTP/2 with TLS from our client to
// nginx, HTTP/1.1 with TLS from nginx to our VLESS server (the download as one chunked response,
// each upload as one post), with nginx's response buffering off and on.
TEST(CarrierPair, XhttpPacketUpThroughNginx) {
  FERROX_REQUIRE_PROGRAM("nginx");
  ServerCerts certs;
  CoRunner run;
  ss_test::EchoServer echo(run.executor());
  config::XHTTPConfig x{.Path = "/x", .Mode = "packet-up"};
  Served ours = Serve(Proto::kVless, certs, true, "", "", x);
  ASSERT_TRUE(ours.listener);
  uint32_t seed = 90;
  for (const char* buffering : {"off", "on"}) {
    SCOPED_TRACE(fmt::format("proxy_buffering {}", buffering));
    test::Nginx nginx;
    const uint16_t front = nginx.NewPort();
    ASSERT_TRUE(nginx.Start(fmt::format(
        "server {{ listen 127.0.0.1:{} ssl http2; ssl_certificate {}; ssl_certificate_key {};\n"
        "  location /x/ {{ proxy_pass https://127.0.0.1:{}; proxy_http_version 1.1; proxy_buffering {};\n"
        "    proxy_read_timeout 60s; client_max_body_size 2m; }} }}\n",
        front, certs.cert, certs.key, ours.Port(), buffering)));
    auto client = OurClient(Proto::kVless, front, "network: xhttp, tls: true, xhttp-opts: {path: /x, mode: packet-up}");
    ASSERT_TRUE(client);
    for (size_t size : {kShort, size_t{8} << 20}) {
      auto conn = run.Run(test::Dial(client, test::Dest(fmt::format("127.0.0.1:{}", echo.Port()))));
      ASSERT_TRUE(conn) << conn.error().Message();
      run.Run(test::ExpectEcho(*conn, seed++, {}, size), std::chrono::seconds(180));
    }
    client->Close();
  }
  ours.listener->Close();
}

// The ALPN list TLS offers follows the carriers a server accepts, in the order clients see.
TEST(CarrierServer, AlpnFollowsTheCarriers) {
  const transport::xhttp::Config x;
  struct Case {
    inbound::HttpCarriers carriers;
    std::vector<std::string> want;
  } cases[] = {
      {{"/ws", "", std::nullopt}, {"http/1.1"}},
      {{"", "gs", std::nullopt}, {"h2"}},
      {{"/ws", "gs", std::nullopt}, {"h2", "http/1.1"}},
      {{"", "", x}, {"h2", "http/1.1"}},
      {{"", "gs", x}, {"http/1.1", "h2"}},
      {{"/ws", "", x}, {"h2", "http/1.1"}},
      {{"/ws", "gs", x}, {"h2", "http/1.1"}},
      {{"", "", std::nullopt}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.carriers.Alpn(), c.want) << c.carriers.ws_path << " " << c.carriers.grpc_service_name;
  }
}

// 1,000 numbered datagrams of varied sizes in windows, spread over `to`; every reply must be one
// of its window's datagrams and come from where that one went.
Task<void> Datagrams(constant::PacketConnPtr pc, std::vector<net::Addr> to) {
  constexpr int kWindow = 8;
  for (int base = 0; base < 1000; base += kWindow) {
    std::map<std::string, std::string> sent;  // payload -> destination
    for (int i = base; i < base + kWindow; ++i) {
      const size_t sizes[] = {6, 512, 1400, 37};
      std::string d = fmt::format("{:05}", i);
      d.resize(sizes[i % 4], static_cast<char>('a' + i % 26));
      const net::Addr& dest = to[i % to.size()];
      const IoResult w = co_await test::WriteTo(pc, d, dest);
      if (w.err) {
        ADD_FAILURE() << "write " << i << " near " << base << ": " << w.err.Message();
        co_return;
      }
      sent[d] = dest.String();
    }
    for (int i = 0; i < kWindow; ++i) {
      auto got = co_await test::ReadFrom(pc);
      auto it = sent.find(got.data);
      if (!got.err.empty() || it == sent.end() || it->second != got.from) {
        ADD_FAILURE() << "datagram near " << base << " from " << got.from << ": " << got.err;
        co_return;
      }
      sent.erase(it);
    }
  }
  pc->Close();
}

// XUDP (VLESS's default, VMess's on request) and VMess's packet-address form. v2ray 4.34 serves a
// multiplexed UDP flow as a plain one: every datagram goes to the flow's first destination and the
// answers carry no address. Our server keeps each datagram's own.
TEST(CarrierUdp, XudpAndPacketAddressFlows) {
  FERROX_REQUIRE_PROGRAM("v2ray");
  struct Case {
    Proto proto;
    bool v2ray;
    std::string ours;
  } cases[] = {
      {Proto::kVless, false, "network: ws, tls: true, ws-opts: {path: /ws}"},
      {Proto::kVmess, false, "network: ws, ws-opts: {path: /ws}, xudp: true"},
      {Proto::kVmess, false, "network: ws, ws-opts: {path: /ws}, packet-encoding: packetaddr"},
      {Proto::kVless, true, "network: ws, ws-opts: {path: /ws}"},
      {Proto::kVmess, true, "network: tcp, packet-encoding: xudp"},
  };
  ServerCerts certs;
  CoRunner run;
  ss_test::UdpEcho first(run.executor()), second(run.executor());
  const std::vector<net::Addr> both{test::LoopbackUdp(first.Port()), test::LoopbackUdp(second.Port())};
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} v2ray {} {}", NameOf(c.proto), c.v2ray, c.ours));
    std::unique_ptr<test::PeerProcess> peer;
    Served ours;
    uint16_t port = 0;
    if (c.v2ray) {
      port = test::FreePort();
      const std::string config = certs.dir.Write(
          fmt::format("udp-{}.json", serial++),
          fmt::format(R"({{"log":{{"loglevel":"none"}},"inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"{}",)"
                      R"("settings":{},"streamSettings":{}}}],"outbounds":[{{"protocol":"freedom"}}]}})",
                      port, NameOf(c.proto), V2raySettings(c.proto, true), V2rayStream(c.ours.starts_with("network: ws") ? "ws" : "tcp", false, certs, true)));
      peer = std::make_unique<test::PeerProcess>(std::vector<std::string>{"v2ray", "-config", config});
      ASSERT_TRUE(peer->WaitForPort(port)) << peer->Output();
    } else {
      ours = Serve(c.proto, certs, c.proto == Proto::kVless, "/ws");
      ASSERT_TRUE(ours.listener);
      port = ours.Port();
    }
    auto client = OurClient(c.proto, port, c.ours);
    ASSERT_TRUE(client);
    auto pc = run.Run(test::Listen(client, test::Dest(both[0].String(), constant::NetWork::kUDP)));
    ASSERT_TRUE(pc) << pc.error().Message();
    run.Run(Datagrams(*pc, c.v2ray ? std::vector<net::Addr>{both[0]} : both), std::chrono::seconds(120));
    if (ours.listener) ours.listener->Close();
  }
}

}  // namespace
}  // namespace ferrox::listener
