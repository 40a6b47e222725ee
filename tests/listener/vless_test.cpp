// VLESS over TCP and TLS both ways with v2ray, our pair for streams and packet-address datagrams,
// and the requests our server refuses.
#include <gtest/gtest.h>

#include "adapter/outbound/vless.hpp"
#include "listener/fixture.hpp"
#include "listener/pair_matrix.hpp"
#include "listener/protocol_fixture.hpp"
#include "listener/inbound/vless.hpp"
#include "support/adapter_dial.hpp"
#include "support/co_run.hpp"
#include "support/counting_conn.hpp"
#include "support/loopback_pair.hpp"
#include "support/peer_process.hpp"
#include "support/stream_echo.hpp"
#include "support/tap_conn.hpp"
#include "transport/shadowsocks_support.hpp"
#include "transport/vless/encryption.hpp"
#include "transport/vless/vision.hpp"
#include "transport/vless/vless.hpp"
#include "base/text.hpp"
#include "common/net/relay.hpp"
#include "common/net/tcp_conn.hpp"
#include "component/tls/stream.hpp"

namespace ferrox::listener {
namespace {

using namespace testing;
using ferrox::testing::CoRunner;
namespace ss_test = transport::testing_ss;
namespace net = common::net;
using VlessListener = inbound::vless::Listener;

constexpr std::string_view kId = "27848739-7e62-4138-9fd3-098a63964b6b";

using VlessCerts = ServerCerts;

config::VlessServer VlessRecord(const VlessCerts& certs, std::string flow = "") {
  config::VlessServer r;
  r.Enable = true;
  r.Listen = "127.0.0.1:0";
  r.Users = {{"bob", std::string(kId), std::move(flow)}};
  SetCerts(r, certs);
  return r;
}

std::shared_ptr<adapter::outbound::Vless> VlessClient(uint16_t port, std::string uuid = std::string(kId),
                                                      std::string flow = "") {
  adapter::outbound::VlessOption o;
  o.Name = "vless";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UUID = std::move(uuid);
  o.TLS = true;
  o.ServerName = "localhost";
  o.Cert.SkipCertVerify = true;
  o.UDP = true;
  o.PacketEncoding = "packetaddr";
  o.Flow = std::move(flow);
  return test::Made(adapter::outbound::NewVless(o));
}

TEST(VlessInterop, OurClientThroughV2rayServer) {
  FERROX_REQUIRE_PROGRAM("v2ray");
  VlessCerts certs;
  CoRunner run;
  ss_test::EchoServer echo(run.executor());
  const uint16_t port = test::FreePort();
  const std::string config = certs.dir.Write(
      "server.json",
      fmt::format(R"({{"log":{{"loglevel":"none"}},"inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"vless",)"
                  R"("settings":{{"clients":[{{"id":"{}"}}],"decryption":"none"}},)"
                  R"("streamSettings":{{"network":"tcp","security":"tls","tlsSettings":{{"certificates":)"
                  R"([{{"certificateFile":"{}","keyFile":"{}"}}]}}}}}}],"outbounds":[{{"protocol":"freedom"}}]}})",
                  port, kId, certs.cert, certs.key));
  test::PeerProcess server({"v2ray", "-config", config});
  ASSERT_TRUE(server.WaitForPort(port)) << server.Output();
  auto adapter = VlessClient(port);
  uint32_t seed = 1;
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto conn = run.Run(test::Dial(adapter, test::Dest(fmt::format("{}:{}", host, echo.Port()))));
    ASSERT_TRUE(conn) << conn.error().Message();
    run.Run(test::ExpectEcho(*conn, seed++));
  }
}

TEST(VlessInterop, V2rayClientThroughOurServer) {
  FERROX_REQUIRE_PROGRAM("v2ray");
  VlessCerts certs;
  auto l = VlessListener::New(DirectTunnel(), {}, VlessRecord(certs));
  ASSERT_TRUE(l) << l.error().Message();
  CoRunner run;
  ss_test::EchoServer echo(run.executor());
  const uint16_t local = test::FreePort();
  const std::string config = certs.dir.Write(
      "client.json",
      fmt::format(R"({{"log":{{"loglevel":"none"}},"inbounds":[{{"listen":"127.0.0.1","port":{},)"
                  R"("protocol":"dokodemo-door","settings":{{"address":"127.0.0.1","port":{},"network":"tcp"}}}}],)"
                  R"("outbounds":[{{"protocol":"vless","settings":{{"vnext":[{{"address":"127.0.0.1","port":{},)"
                  R"("users":[{{"id":"{}","encryption":"none"}}]}}]}},"streamSettings":{{"network":"tcp",)"
                  R"("security":"tls","tlsSettings":{{"serverName":"localhost","allowInsecure":true}}}}}}]}})",
                  local, echo.Port(), (*l)->AddrList().at(0).Port(), kId));
  test::PeerProcess client({"v2ray", "-config", config});
  ASSERT_TRUE(client.WaitForPort(local)) << client.Output();
  run.Run(EchoThroughForwarder(local, 3));
  run.Run(EchoThroughForwarder(local, 4));
  CloseAndWait(*l);
}

INSTANTIATE_TEST_SUITE_P(Vless, ProtocolPair,
                         ::testing::Values(PairRow{"vless", [](const VlessCerts& certs) {
                           return StartPairOf<VlessListener>(VlessRecord(certs),
                                                             [](uint16_t port) { return VlessClient(port); });
                         }}),
                         PairRowName);

// The Vision layer under the adapter's wrappers.
std::shared_ptr<transport::vless::vision::Conn> VisionOf(net::ConnPtr c) {
  for (; c; c = c->Upstream()) {
    if (auto v = std::dynamic_pointer_cast<transport::vless::vision::Conn>(c)) return v;
  }
  return nullptr;
}

// A TLS 1.3 echo on loopback: the inner TLS that Vision watches.
class TlsEcho {
 public:
  TlsEcho(Executor ex, const VlessCerts& certs) : cfg_(std::make_shared<component::tls::Config>()) {
    cfg_->certificates.push_back(certs.ca.KeyPairOf(certs.leaf));
    listener_ = *net::TcpListener::Listen(ex, ss_test::Loopback(0));
    common::runtime::Spawn(ex, Serve(listener_, cfg_), "tls echo");
  }
  ~TlsEcho() { listener_->Close(); }
  uint16_t Port() const { return listener_->LocalEndpoint().port(); }

 private:
  static Task<void> Serve(std::shared_ptr<net::TcpListener> l, std::shared_ptr<component::tls::Config> cfg) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      auto echo = [](net::ConnPtr s) -> Task<void> {
        std::array<std::byte, 8192> buf;
        for (;;) {
          auto r = co_await s->Read(buf);
          if (r.n > 0 && (co_await s->Write(std::span(buf).first(r.n))).err) break;
          if (r.err) break;
        }
        s->Close();
      };
      common::runtime::Spawn(co_await asio::this_coro::executor, echo(*component::tls::Stream::Server(*c, cfg)),
                             "tls echo conn");
    }
  }
  std::shared_ptr<component::tls::Config> cfg_;
  std::shared_ptr<net::TcpListener> listener_;
};

// A TLS 1.3 client over the proxied stream: the inner TLS.
component::tls::StreamPtr InnerTlsClient(net::ConnPtr proxied) {
  auto cfg = std::make_shared<component::tls::Config>();
  cfg->server_name = "localhost";
  cfg->insecure_skip_verify = true;
  cfg->min_version = component::tls::kVersionTLS13;
  return *component::tls::Stream::Client(std::move(proxied), cfg);
}

// Inner TLS over the proxied stream, then an echo through it.
Task<void> EchoInnerTls(net::ConnPtr proxied, size_t size = 200000) {
  auto inner = InnerTlsClient(std::move(proxied));
  EXPECT_FALSE(co_await inner->Handshake());
  co_await test::ExpectEcho(inner, 21, {}, size);
}

// Our Vision pair over outer TLS on loopback, with a plain echo and an inner-TLS echo to reach
// through it. The listener closes with the fixture.
struct VisionOverTls {
  VisionOverTls() {
    auto made = VlessListener::New(DirectTunnel(), {}, VlessRecord(certs, "xtls-vemq-vision"));
    EXPECT_TRUE(made) << made.error().Message();
    if (!made) return;
    listener = *made;
    adapter = VlessClient(listener->AddrList().at(0).Port(), std::string(kId), "xtls-rprx-vision");
  }
  ~VisionOverTls() {
    if (listener) CloseAndWait(listener);
  }

  // A stream through the pair to the plain echo, or to the inner-TLS echo.
  Result<constant::ConnPtr> Dial(bool to_tls_echo) {
    const uint16_t port = to_tls_echo ? tls_echo.Port() : echo.Port();
    return run.Run(test::Dial(adapter, test::Dest(fmt::format("127.0.0.1:{}", port))));
  }

  VlessCerts certs;
  CoRunner run;
  ss_test::EchoServer echo{run.executor()};
  TlsEcho tls_echo{run.executor(), certs};
  std::shared_ptr<VlessListener> listener;
  std::shared_ptr<adapter::outbound::Vless> adapter;
};

TEST(VlessVision, OurClientAndServerGoDirectUnderInnerTls) {
  VisionOverTls pair;
  ASSERT_TRUE(pair.adapter);

  // Plain inner bytes: the flow ends the framing and the rest goes through the outer TLS.
  auto plain = pair.Dial(false);
  ASSERT_TRUE(plain) << plain.error().Message();
  auto plain_vision = VisionOf(*plain);
  ASSERT_TRUE(plain_vision);
  pair.run.Run(test::ExpectEcho(*plain, 20));
  EXPECT_FALSE(plain_vision->WriteDirect());

  // Inner TLS 1.3: both directions go straight to the socket beneath the outer TLS.
  auto inner = pair.Dial(true);
  ASSERT_TRUE(inner) << inner.error().Message();
  auto vision = VisionOf(*inner);
  ASSERT_TRUE(vision);
  pair.run.Run(EchoInnerTls(*inner));
  EXPECT_TRUE(vision->WriteDirect());
  EXPECT_TRUE(vision->ReadDirect());
}

// Large echoes with both directions written at once, over plain inner bytes (framing ends, the rest
// goes through the outer TLS) and over inner TLS (both sides go direct): every byte comes back.
TEST(VlessVision, LargeTwoWayEchoesComeBackWhole) {
  VisionOverTls pair;
  ASSERT_TRUE(pair.adapter);
  for (size_t size : {size_t{4} << 20, size_t{64} << 20}) {
    SCOPED_TRACE(size);
    auto plain = pair.Dial(false);
    ASSERT_TRUE(plain) << plain.error().Message();
    // Bounds only against a stall: a sanitised build on a loaded machine moves 64 MiB slowly.
    pair.run.Run(test::ExpectEcho(*plain, 23, {}, size), std::chrono::seconds(300));
    auto inner = pair.Dial(true);
    ASSERT_TRUE(inner) << inner.error().Message();
    auto vision = VisionOf(*inner);
    ASSERT_TRUE(vision);
    pair.run.Run(EchoInnerTls(*inner, size), std::chrono::seconds(300));
    EXPECT_TRUE(vision->WriteDirect());
    EXPECT_TRUE(vision->ReadDirect());
  }
}

// Relayed from a client's socket, a Vision stream that went direct is copied beneath the flow, on
// the socket under the outer TLS (spliced): after the inner handshake no byte passes the layers
// over it, and the inner-TLS echo still comes back whole. The server relays it the same way.
TEST(VlessVision, RelayGoesBeneathTheFlowOnceDirect) {
  VisionOverTls pair;
  ASSERT_TRUE(pair.adapter);
  auto inner = pair.Dial(true);
  ASSERT_TRUE(inner) << inner.error().Message();
  auto vision = VisionOf(*inner);
  ASSERT_TRUE(vision);
  auto counter = std::make_shared<ferrox::testing::CountingConn>(*inner);
  constexpr size_t kSize = size_t{8} << 20;
  pair.run.Run(
      [](net::ConnPtr proxied) -> Task<void> {
        using namespace asio::experimental::awaitable_operators;
        auto [app, relayed] = co_await test::LoopbackConnPair();
        auto echo = [](net::ConnPtr app) -> Task<void> {
          co_await EchoInnerTls(app, kSize);
          app->Close();
        };
        co_await (net::Relay(relayed, proxied) && echo(app));
      }(counter),
      std::chrono::seconds(300));
  EXPECT_TRUE(vision->WriteDirect());
  EXPECT_TRUE(vision->ReadDirect());
  // The inner handshake and at most a chunk around the switch pass through the layers.
  EXPECT_LT(counter->written, kSize / 8);
  EXPECT_LT(counter->read, kSize / 8);
}

// A loopback forwarder to `port` that keeps the bytes going from its clients to the server.
class RecordingForwarder {
 public:
  RecordingForwarder(Executor ex, uint16_t port)
      : listener_(*net::TcpListener::Listen(ex, ss_test::Loopback(0))), sent_(std::make_shared<std::string>()) {
    common::runtime::Spawn(ex, Serve(listener_, port, sent_), "recording forwarder");
  }
  ~RecordingForwarder() { listener_->Close(); }
  uint16_t Port() const { return listener_->LocalEndpoint().port(); }
  const std::string& Sent() const { return *sent_; }

 private:
  static Task<void> Pump(net::ConnPtr from, net::ConnPtr to, std::shared_ptr<std::string> keep) {
    std::array<std::byte, 16384> buf;
    for (;;) {
      auto r = co_await from->Read(buf);
      if (keep) keep->append(reinterpret_cast<const char*>(buf.data()), r.n);
      if (r.n > 0 && (co_await to->Write(std::span(buf).first(r.n))).err) break;
      if (r.err) break;
    }
    to->Close();
    from->Close();
  }
  static Task<void> Serve(std::shared_ptr<net::TcpListener> l, uint16_t port, std::shared_ptr<std::string> sent) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    const Executor ex = co_await asio::this_coro::executor;
    auto up = co_await net::TcpConn::Dial(ex, ss_test::Loopback(port));
    if (!up) co_return;
    common::runtime::Spawn(ex, Pump(*c, *up, sent), "forward up");
    common::runtime::Spawn(ex, Pump(*up, *c, nullptr), "forward down");
  }
  std::shared_ptr<net::TcpListener> listener_;
  std::shared_ptr<std::string> sent_;
};

struct WireRecord {
  int type = 0;
  size_t length = 0;
};

// The TLS records tshark finds in a client's byte stream to port 443.
std::vector<WireRecord> TsharkRecords(const test::TempDir& dir, const std::string& stream) {
  std::string dump;
  for (size_t i = 0; i < stream.size(); ++i) {
    if (i % 1400 == 0) dump += fmt::format("{}000000", i ? "\n" : "");
    dump += fmt::format(" {:02x}", static_cast<uint8_t>(stream[i]));
  }
  const std::string txt = dir.Write("wire.txt", dump + "\n");
  const std::string pcap = dir.Path() + "/wire.pcap";
  auto run = test::Shell(fmt::format(
      "text2pcap -q -T 50000,443 {} {} && timeout 30 tshark -r {} -o tcp.desegment_tcp_streams:TRUE "
      "-T fields -E occurrence=a -E aggregator=, -e tls.record.content_type -e tls.record.length 2>/dev/null",
      txt, pcap, pcap));
  std::vector<WireRecord> out;
  for (std::string_view line : Split(run.out, '\n')) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const auto types = Split(line.substr(0, tab), ',');
    const auto lengths = Split(line.substr(tab + 1), ',');
    for (size_t i = 0; i < types.size() && i < lengths.size(); ++i) {
      out.push_back({std::stoi(std::string(types[i])), std::stoul(std::string(lengths[i]))});
    }
  }
  return out;
}

// The record lengths of a TLS byte stream, read off its headers.
std::vector<size_t> RecordLengths(std::string_view stream) {
  std::vector<size_t> out;
  while (stream.size() >= 5) {
    const size_t len = static_cast<uint8_t>(stream[3]) << 8 | static_cast<uint8_t>(stream[4]);
    out.push_back(len);
    stream.remove_prefix(std::min(stream.size(), 5 + len));
  }
  return out;
}

// On the wire, as tshark decodes it: while the inner handshake runs each outer record carries a
// padded frame (no inner handshake message shows its size), and after the switch the inner
// application records pass unwrapped, byte for byte and with their own sizes.
TEST(VlessVision, WireShowsPaddingThenTheInnerRecords) {
  FERROX_REQUIRE_PROGRAM("tshark");
  FERROX_REQUIRE_PROGRAM("text2pcap");
  VlessCerts certs;
  auto l = VlessListener::New(DirectTunnel(), {}, VlessRecord(certs, "xtls-rprx-vision"));
  ASSERT_TRUE(l) << l.error().Message();
  CoRunner run;
  TlsEcho tls_echo(run.executor(), certs);
  RecordingForwarder wire(run.executor(), (*l)->AddrList().at(0).Port());
  auto adapter = VlessClient(wire.Port(), std::string(kId), "xtls-rprx-vision");
  auto proxied = run.Run(test::Dial(adapter, test::Dest(fmt::format("127.0.0.1:{}", tls_echo.Port()))));
  ASSERT_TRUE(proxied) << proxied.error().Message();
  auto vision = VisionOf(*proxied);
  ASSERT_TRUE(vision);
  auto inner_wire = std::make_shared<ferrox::testing::TapConn>(*proxied);
  run.Run([](net::ConnPtr under) -> Task<void> {
    auto inner = InnerTlsClient(std::move(under));
    CO_ASSERT(!co_await inner->Handshake());
    // Separate small writes, each one inner record.
    for (char c : std::string("abc")) {
      const std::string msg(1000, c);
      CO_ASSERT(!(co_await inner->Write(std::as_bytes(std::span(msg.data(), msg.size())))).err);
      std::string back(msg.size(), '\0');
      CO_ASSERT(!(co_await net::ReadFull(*inner, std::as_writable_bytes(std::span(back.data(), back.size())))).err);
      EXPECT_EQ(back, msg);
    }
  }(inner_wire));
  EXPECT_TRUE(vision->WriteDirect());
  (*proxied)->Close();

  // The inner stream: its handshake, then one application record per write. The first of these
  // goes in the frame that says "direct"; the rest must follow raw.
  const std::string& inner = inner_wire->sent;
  const auto inner_lengths = RecordLengths(inner);
  ASSERT_GE(inner_lengths.size(), 4u);
  size_t tail_at = 0;
  for (size_t i = 0; i + 2 < inner_lengths.size(); ++i) tail_at += 5 + inner_lengths[i];
  const std::string tail = inner.substr(tail_at);
  const std::string& sent = wire.Sent();
  ASSERT_GT(sent.size(), tail.size());
  EXPECT_EQ(sent.substr(sent.size() - tail.size()), tail);

  test::TempDir dir;
  const auto records = TsharkRecords(dir, sent);
  ASSERT_GE(records.size(), 4u);
  // The last two are the inner records as they are.
  EXPECT_EQ(records[records.size() - 1].length, inner_lengths[inner_lengths.size() - 1]);
  EXPECT_EQ(records[records.size() - 2].length, inner_lengths[inner_lengths.size() - 2]);
  // Before them: the outer handshake, the outer Finished, then one padded record per frame (the
  // inner ClientHello, the inner Finished, the first inner application record), none shorter than
  // the padding makes a frame.
  std::vector<size_t> framed;
  bool finished_seen = false;
  for (size_t i = 0; i + 2 < records.size(); ++i) {
    if (records[i].type != 23) continue;
    if (!finished_seen) {
      finished_seen = true;
      continue;
    }
    framed.push_back(records[i].length);
  }
  EXPECT_GE(framed.size(), 3u);
  for (size_t len : framed) EXPECT_GE(len, 900u);
  CloseAndWait(*l);
}

// Vision over the encryption layer instead of TLS: inner TLS 1.3 goes straight to the carrier
// beneath the records (through the header masking in "random" mode), on full and 0-RTT
// connections alike.
TEST(VlessVision, GoesDirectOverTheEncryptionLayer) {
  namespace enc = transport::vless::encryption;
  VlessCerts certs;
  const enc::KeyPair key = enc::GenerateMlkem768();
  for (std::string_view mode : {"native", "random"}) {
    SCOPED_TRACE(mode);
    config::VlessServer record = VlessRecord(certs, "xtls-rprx-vision");
    record.Stream.Tls = {};
    record.Decryption = fmt::format("mlkem768x25519plus.{}.600s.{}", mode, enc::EncodeKey(key.private_key));
    auto l = VlessListener::New(DirectTunnel(), {}, record);
    ASSERT_TRUE(l) << l.error().Message();
    CoRunner run;
    TlsEcho tls_echo(run.executor(), certs);
    adapter::outbound::VlessOption o;
    o.Name = "vless";
    o.Server = "127.0.0.1";
    o.Port = (*l)->AddrList().at(0).Port();
    o.UUID = std::string(kId);
    o.Flow = "xtls-rprx-vision";
    o.Encryption = fmt::format("mlkem768x25519plus.{}.0rtt.{}", mode, enc::EncodeKey(key.public_key));
    auto adapter = test::Made(adapter::outbound::NewVless(o));
    // Plain inner bytes: the flow ends the framing and the rest goes through the records.
    ss_test::EchoServer echo(run.executor());
    auto plain = run.Run(test::Dial(adapter, test::Dest(fmt::format("127.0.0.1:{}", echo.Port()))));
    ASSERT_TRUE(plain) << plain.error().Message();
    run.Run(test::ExpectEcho(*plain, 22));
    EXPECT_FALSE(VisionOf(*plain)->WriteDirect());
    for (int i = 0; i < 2; ++i) {
      auto inner = run.Run(test::Dial(adapter, test::Dest(fmt::format("127.0.0.1:{}", tls_echo.Port()))));
      ASSERT_TRUE(inner) << inner.error().Message();
      auto vision = VisionOf(*inner);
      ASSERT_TRUE(vision);
      run.Run(EchoInnerTls(*inner));
      EXPECT_TRUE(vision->WriteDirect());
      EXPECT_TRUE(vision->ReadDirect());
      (*inner)->Close();
    }
    CloseAndWait(*l);
  }
}

// What a refused request gets: the connection closes and nothing is written.
TEST(VlessServer, RefusedRequestsGetNothing) {
  VlessCerts certs;
  auto l = VlessListener::New(DirectTunnel(), {}, VlessRecord(certs));
  ASSERT_TRUE(l) << l.error().Message();
  CoRunner run;
  ss_test::EchoServer echo(run.executor());
  auto stranger = VlessClient((*l)->AddrList().at(0).Port(), "someone else");
  auto conn = run.Run(test::Dial(stranger, test::Dest(fmt::format("127.0.0.1:{}", echo.Port()))));
  ASSERT_TRUE(conn);  // the request leaves with the first write
  EXPECT_NE(run.Run(test::EchoOnce(*conn, "hello")).find("read: "), std::string::npos);
  CloseAndWait(*l);

  config::VlessServer bare = VlessRecord(certs);
  bare.Stream.Tls = {};
  auto refused = VlessListener::New(DirectTunnel(), {}, bare);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "disallow using Vless without any certificates/reality/decryption config");
}

}  // namespace
}  // namespace ferrox::listener
