// Our Sudoku adapter against our Sudoku inbound over loopback, DIRECT behind the server: streams
// and datagrams byte for byte under several table sets and ciphers; a multiplex session of
// streams; a replayed handshake and probes without the key relayed to the fallback with every
// byte they sent, until the relay's lifetime ends; options the entries refuse.
#include <gtest/gtest.h>

#include "adapter/outbound/sudoku.hpp"
#include "common/net/tcp_conn.hpp"
#include "listener/fixture.hpp"
#include "listener/inbound/sudoku.hpp"
#include "listener/pair_matrix.hpp"
#include "support/adapter_dial.hpp"
#include "support/co_run.hpp"
#include "support/log_capture.hpp"
#include "support/nginx.hpp"
#include "support/peer_process.hpp"
#include "support/stream_echo.hpp"
#include "support/tap_conn.hpp"
#include "transport/shadowsocks_support.hpp"
#include "transport/sudoku/handshake.hpp"
#include "transport/sudoku/session.hpp"

namespace ferrox::listener {
namespace {

using namespace testing;
using namespace asio::experimental::awaitable_operators;
using ferrox::testing::CoRunner;
using ferrox::testing::TapConn;
namespace net = common::net;
namespace sudoku = transport::sudoku;
namespace ss_test = transport::testing_ss;

constexpr std::string_view kKey = "sudoku loopback key";

struct PairSetup {
  std::string name;
  std::string table_type;
  std::vector<std::string> custom_tables;
  std::string aead = "chacha20-poly1305";
  bool pure = true;
  bool mask = true;
  std::string mode;       // the disguise's mode: legacy when empty
  std::string path_root;
};

inbound::SudokuOption ServerOption(const PairSetup& s, std::string fallback = "") {
  inbound::SudokuOption o;
  o.Base.NameStr = "sudoku-in";
  o.Base.Listen = "127.0.0.1";
  o.Base.Port = "0";
  o.Server.Key = std::string(kKey);
  o.Server.AEADMethod = s.aead;
  o.Server.TableType = s.table_type;
  o.Server.CustomTables = s.custom_tables;
  o.Server.EnablePureDownlink = s.pure;
  o.Server.DisableHTTPMask = !s.mask;
  o.Server.HTTPMaskMode = s.mode;
  o.Server.PathRoot = s.path_root;
  o.Server.HandshakeTimeoutSecond = 1;
  o.Server.Fallback = std::move(fallback);
  return o;
}

adapter::outbound::SudokuOption ClientOption(const PairSetup& s, uint16_t port) {
  adapter::outbound::SudokuOption o;
  o.Name = "sudoku-out";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Key = std::string(kKey);
  o.AEADMethod = s.aead;
  o.TableType = s.table_type;
  o.CustomTables = s.custom_tables;
  o.EnablePureDownlink = s.pure;
  o.HTTPMask = s.mask;
  o.HTTPMaskMode = s.mode;
  o.PathRoot = s.path_root;
  return o;
}

// A started inbound and its port.
struct Running {
  constant::InboundListenerPtr entry;
  uint16_t port = 0;
};
Running StartServer(inbound::SudokuOption o) {
  auto entry = inbound::NewSudoku(std::move(o));
  EXPECT_TRUE(entry.has_value()) << entry.error().Message();
  if (!entry) return {};
  Error e = (*entry)->Listen(DirectTunnel());
  EXPECT_FALSE(e) << e.Message();
  auto ap = net::AddrPort::Parse((*entry)->Address());
  EXPECT_TRUE(ap.has_value()) << (*entry)->Address();
  return {*entry, ap ? ap->port : uint16_t{0}};
}

// Our server for `s`, and our adapter pointed at it.
struct Pair {
  Running server;
  std::shared_ptr<adapter::outbound::Sudoku> adapter;
};
Pair StartPair(const PairSetup& s, std::string fallback = "") {
  Pair p{StartServer(ServerOption(s, std::move(fallback))), nullptr};
  if (p.server.port != 0) p.adapter = test::Made(adapter::outbound::NewSudoku(ClientOption(s, p.server.port)));
  return p;
}

StartedPair SudokuPair(const PairSetup& s) {
  auto [server, adapter] = StartPair(s);
  if (server.port == 0 || !adapter) return {};
  return {adapter, [entry = server.entry] { entry->Close(); }};
}

// Datagrams of 1, 2, 1401 and 8001 bytes.
std::vector<std::string> SudokuDatagrams() {
  std::vector<std::string> out;
  for (size_t n : {size_t{0}, size_t{1}, size_t{1400}, size_t{8000}}) {
    out.push_back(test::AllBytes(1).substr(0, 1) + std::string(n, 'u'));
  }
  return out;
}

PairRow SudokuRow(PairSetup s) {
  std::string name = s.name;
  return {std::move(name), [s](const ServerCerts&) { return SudokuPair(s); }, 300000, SudokuDatagrams(),
          std::chrono::seconds(300)};
}

INSTANTIATE_TEST_SUITE_P(
    Sudoku, ProtocolPair,
    ::testing::Values(
        SudokuRow({"sudoku_ascii_legacy_disguise", "prefer_ascii", {}}),
        SudokuRow({"sudoku_entropy_packed_downlink_aes", "prefer_entropy", {}, "aes-128-gcm", false}),
        SudokuRow({"sudoku_custom_tables_no_disguise", "prefer_entropy", {"xpxvvpvv", "vxpvxvvp", "pxvvxvpv"},
                   "chacha20-poly1305", true, false}),
        SudokuRow({"sudoku_split_directions_no_cipher", "up_ascii_down_entropy", {}, "none"})),
    PairRowName);

TEST(SudokuPair, LargeStream) {
  const PairSetup s{"64 MiB", "prefer_entropy", {}, "aes-128-gcm", false};
  auto [server, adapter] = StartPair(s);
  ASSERT_TRUE(server.port != 0 && adapter);
  CoRunner run;
  ss_test::EchoServer echo(run.executor());
  run.Run([&]() -> Task<void> {
    auto c = co_await test::Dial(adapter, test::Dest(fmt::format("127.0.0.1:{}", echo.Port())));
    if (!c) {
      ADD_FAILURE() << c.error().Message();
      co_return;
    }
    co_await test::ExpectEcho(*c, 11, {}, 64u << 20);
  }(), std::chrono::seconds(600));
  server.entry->Close();
}

// The server side of a multiplex session: streams to the echo run side by side on one connection,
// and a stream whose target is no address is closed without harming the others.
TEST(SudokuPair, MultiplexStreams) {
  PairSetup s{"mux", "prefer_ascii", {}};
  auto [server, adapter] = StartPair(s);
  ASSERT_TRUE(server.port != 0 && adapter);
  CoRunner run;
  ss_test::EchoServer echo(run.executor());
  run.Run([&]() -> Task<void> {
    auto raw = co_await net::TcpConn::Dial(co_await asio::this_coro::executor, ss_test::Loopback(server.port));
    if (!raw) {
      ADD_FAILURE() << raw.error().Message();
      co_return;
    }
    sudoku::ProtocolConfig cfg = adapter->BaseConfig();
    auto conn = co_await sudoku::ClientHandshake(*raw, &cfg);
    if (!conn) {
      ADD_FAILURE() << conn.error().Message();
      co_return;
    }
    auto client = co_await sudoku::StartMultiplexClient(*conn);
    if (!client) {
      ADD_FAILURE() << client.error().Message();
      co_return;
    }
    auto ctx = context::Context::Background();
    const std::string target = fmt::format("127.0.0.1:{}", echo.Port());
    auto bad = co_await (*client)->Dial(ctx, ":0");
    auto a = co_await (*client)->Dial(ctx, target);
    auto b = co_await (*client)->Dial(ctx, target);
    if (!a || !b || !bad) {
      ADD_FAILURE() << "dial";
      co_return;
    }
    std::array<std::byte, 16> buf;
    IoResult refused = co_await (*bad)->Read(buf);
    EXPECT_TRUE(refused.err.IsEOF()) << refused.err.Message();
    co_await (test::ExpectEcho(*a, 1, {}, 500000) && test::ExpectEcho(*b, 2, {}, 500000));
    (*client)->Close();
  }(), std::chrono::seconds(120));
  server.entry->Close();
}

// Reads from `c` until it ends or `want` bytes came.
Task<std::string> ReadUpTo(net::Conn& c, size_t want) {
  std::string got;
  std::array<std::byte, 4096> buf;
  while (got.size() < want) {
    IoResult r = co_await c.Read(buf);
    got.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) break;
  }
  co_return got;
}

// With an echo as the fallback, whatever reaches the fallback comes straight back: a client
// that has no key, or replays another's handshake, gets every byte it sent returned in order.
TEST(SudokuPair, ProbesAndReplaysGoToTheFallback) {
  CoRunner run;
  ss_test::EchoServer fallback(run.executor());
  PairSetup s{"fallback", "prefer_entropy", {"xpxvvpvv", "vxpvxvvp"}};
  auto [server, adapter] = StartPair(s, fmt::format(" 127.0.0.1:{} ", fallback.Port()));
  ASSERT_TRUE(server.port != 0 && adapter);
  auto random = test::RandomPayload(3000, 9);
  const std::string probes[] = {
      "GET / HTTP/1.1\r\nHost: example.test\r\nUser-Agent: curl/8\r\n\r\n",
      "SSH-2.0-OpenSSH_9.6\r\n",
      std::string(reinterpret_cast<const char*>(random.data()), random.size()),
  };
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    for (const auto& probe : probes) {
      auto c = co_await net::TcpConn::Dial(ex, ss_test::Loopback(server.port));
      if (!c) co_return;
      co_await (*c)->Write(probe);
      EXPECT_EQ(co_await ReadUpTo(**c, probe.size()), probe) << probe.substr(0, 8);
      (*c)->Close();
    }

    // A genuine client's handshake, recorded, then sent again.
    auto raw = co_await net::TcpConn::Dial(ex, ss_test::Loopback(server.port));
    if (!raw) co_return;
    auto tap = std::make_shared<TapConn>(*raw);
    sudoku::ProtocolConfig cfg = adapter->BaseConfig();
    auto conn = co_await sudoku::ClientHandshake(tap, &cfg);
    if (!conn) {
      ADD_FAILURE() << conn.error().Message();
      co_return;
    }
    const std::string hello = tap->sent;
    (*conn)->Close();
    auto again = co_await net::TcpConn::Dial(ex, ss_test::Loopback(server.port));
    if (!again) co_return;
    co_await (*again)->Write(hello);
    EXPECT_EQ(co_await ReadUpTo(**again, hello.size()), hello);
    (*again)->Close();
  }(), std::chrono::seconds(60));
  server.entry->Close();
}

// A prober relayed to the fallback keeps its relay however it trickles, but only until the relay's
// lifetime is over: then it is closed. Time runs on the manual clock.
TEST(SudokuPair, FallbackRelayEndsAfterItsLifetime) {
  ScopedManualClock clock;  // before the server: its deadlines run on it
  ss_test::EchoServer fallback(common::runtime::IoExecutor());
  PairSetup s{"fallback", "prefer_entropy", {}};
  Running server = StartServer(ServerOption(s, fmt::format("127.0.0.1:{}", fallback.Port())));
  ASSERT_NE(server.port, 0);
  const auto random = test::RandomPayload(3000, 11);
  const std::string probe(reinterpret_cast<const char*>(random.data()), random.size());
  const Duration end = clock->Monotonic() + inbound::kFallbackLifetime;
  RawClient client(server.port);
  ASSERT_TRUE(client.ok());
  client.Send(probe);
  EXPECT_EQ(client.ReadN(probe.size()), probe);
  ASSERT_TRUE(ferrox::testing::WaitFor([&] { return clock->HasWaitUntil(end); }));
  clock->Advance(inbound::kFallbackLifetime - std::chrono::seconds(1));
  client.Send("x");
  EXPECT_EQ(client.ReadN(1), "x") << "cut before the lifetime";
  clock->Advance(std::chrono::seconds(1));
  bool closed = false;
  client.ReadAll(&closed);
  EXPECT_TRUE(closed) << "still relayed after the lifetime";
  server.entry->Close();
}

TEST(SudokuEntries, RefusedOptions) {
  adapter::outbound::SudokuOption out;
  out.Name = "x";
  EXPECT_EQ(adapter::outbound::NewSudoku(out).error().Message(), "server is required");
  out.Server = "127.0.0.1";
  out.Port = 70000;
  EXPECT_EQ(adapter::outbound::NewSudoku(out).error().Message(), "invalid port: 70000");
  out.Port = 1;
  EXPECT_EQ(adapter::outbound::NewSudoku(out).error().Message(), "key is required");
  out.Key = "k";
  out.TableType = "diagonal";
  EXPECT_EQ(adapter::outbound::NewSudoku(out).error().Message(),
            "table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or up_entropy_down_ascii");

  // Padding: a lone bound drags the other along.
  struct Pad {
    std::optional<int> min, max;
    int want_min, want_max;
  };
  for (const Pad& p : {Pad{{}, {}, 10, 30}, Pad{{}, 5, 5, 5}, Pad{40, {}, 40, 40}, Pad{40, 20, 40, 20}}) {
    out.TableType = "";
    out.PaddingMin = p.min;
    out.PaddingMax = p.max;
    auto a = adapter::outbound::NewSudoku(out);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ((*a)->BaseConfig().padding_min, p.want_min);
    EXPECT_EQ((*a)->BaseConfig().padding_max, p.want_max);
  }
  // The httpmask record wins field by field.
  out.HTTPMask = false;
  out.HTTPMaskMultiplex = "on";
  out.PathRoot = " flat ";
  out.HTTPMaskOptions = adapter::outbound::SudokuHTTPMaskOptions{false, "", false, "", "", ""};
  auto a = *adapter::outbound::NewSudoku(out);
  EXPECT_FALSE(a->BaseConfig().disable_http_mask);
  EXPECT_EQ(a->BaseConfig().http_mask_multiplex, "off");
  EXPECT_EQ(a->BaseConfig().http_mask_path_root, "flat");
  EXPECT_EQ(a->BaseConfig().http_mask_mode, "legacy");

  inbound::SudokuOption in;
  in.Base.NameStr = "in";
  EXPECT_EQ(inbound::NewSudoku(in).error().Message(), "sudoku inbound requires key");
  // The options the adapter takes as given are checked at every dial: the padding left from above,
  // its maximum below its minimum, is refused there.
  out.HTTPMaskOptions.reset();
  CoRunner run;
  auto bad = run.Run(test::Dial(*adapter::outbound::NewSudoku(out), test::Dest("127.0.0.1:9")));
  EXPECT_EQ(bad.has_value() ? "" : bad.error().Message(), "padding-max (20) must be >= padding-min (40)");
}

// The server record an entry builds: unset optional keys are left out of its JSON text (what the
// registry compares), blanks are trimmed, and the httpmask record wins over the flat keys.
TEST(SudokuEntries, ServerRecord) {
  struct Case {
    const char* name;
    std::function<void(inbound::SudokuOption&)> edit;
    std::string json;
  };
  const std::string head = R"({"enable":true,"listen":"127.0.0.1:0","key":"k")";
  const Case cases[] = {
      {"bare", [](inbound::SudokuOption&) {}, head + "}"},
      {"set optionals, false and zero kept",
       [](inbound::SudokuOption& o) {
         o.Server.PaddingMin = 0;
         o.Server.EnablePureDownlink = false;
         o.Server.HandshakeTimeoutSecond = 7;
         o.Server.CustomTables = {"xpxvvpvv"};
         o.Server.Fallback = " 127.0.0.1:80 ";
       },
       head + R"(,"padding-min":0,"handshake-timeout":7,"enable-pure-downlink":false,"custom-tables":["xpxvvpvv"],)"
              R"("fallback":"127.0.0.1:80"})"},
      {"httpmask over flat keys",
       [](inbound::SudokuOption& o) {
         o.Server.DisableHTTPMask = true;
         o.Server.HTTPMaskMode = "legacy";
         o.Server.PathRoot = " flat ";
         o.Server.HTTPMaskOptions = inbound::SudokuHTTPMaskOptions{false, "ws", " deep "};
       },
       head + R"(,"http-mask-mode":"ws","path-root":"deep"})"},
      {"empty httpmask keeps the flat mode and root",
       [](inbound::SudokuOption& o) {
         o.Server.DisableHTTPMask = false;
         o.Server.HTTPMaskMode = "poll";
         o.Server.PathRoot = " flat ";
         o.Server.HTTPMaskOptions = inbound::SudokuHTTPMaskOptions{true, "", "  "};
       },
       head + R"(,"disable-http-mask":true,"http-mask-mode":"poll","path-root":"flat"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inbound::SudokuOption o;
    o.Base.NameStr = "in";
    o.Base.Listen = "127.0.0.1";
    o.Base.Port = "0";
    o.Server.Key = "k";
    c.edit(o);
    auto base = inbound::NewSudokuBase(o);
    ASSERT_TRUE(base.has_value()) << base.error().Message();
    EXPECT_EQ(o.Server.String(), c.json);
  }
}

// The HTTP tunnel modes with nginx as the reverse proxy between our adapter and our server: the
// adapter dials nginx, which passes every request (and the WebSocket upgrade) on to the server.
TEST(SudokuPair, TunnelModesThroughNginx) {
  FERROX_REQUIRE_PROGRAM("nginx");
  struct Mode {
    std::string client, server;
    size_t size;
  };
  const Mode modes[] = {{"stream", "stream", 16u << 20}, {"poll", "poll", 1u << 20}, {"ws", "ws", 16u << 20},
                        {"auto", "auto", 1u << 20},        {"Poll", "auto", 300000}};
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.client + " against " + m.server);
    PairSetup s{m.client, "prefer_entropy", {}};
    s.mode = m.server;
    s.path_root = "edge";
    Running server = StartServer(ServerOption(s));
    ASSERT_NE(server.port, 0);
    test::Nginx nginx;
    const uint16_t front = nginx.NewPort();
    ASSERT_TRUE(nginx.Start(fmt::format(R"(
      server {{
        listen 127.0.0.1:{};
        client_max_body_size 4m;
        location / {{
          proxy_pass http://127.0.0.1:{};
          proxy_http_version 1.1;
          proxy_set_header Upgrade $http_upgrade;
          proxy_set_header Connection $http_connection;
          proxy_buffering off;
          proxy_read_timeout 300s;
        }}
      }})", front, server.port)));
    s.mode = m.client;
    auto adapter = test::Made(adapter::outbound::NewSudoku(ClientOption(s, front)));
    ASSERT_TRUE(adapter);
    CoRunner run;
    ss_test::EchoServer echo(run.executor());
    ss_test::UdpEcho udp_echo(run.executor());
    run.Run([&]() -> Task<void> {
      auto c = co_await test::Dial(adapter, test::Dest(fmt::format("127.0.0.1:{}", echo.Port())));
      if (!c) {
        ADD_FAILURE() << c.error().Message();
        co_return;
      }
      co_await test::ExpectEcho(*c, 5, {}, m.size);
      (*c)->Close();
      auto pc = co_await test::Listen(adapter, test::Dest(fmt::format("127.0.0.1:{}", udp_echo.Port()),
                                                          constant::NetWork::kUDP));
      if (!pc) {
        ADD_FAILURE() << pc.error().Message();
        co_return;
      }
      for (size_t n : {size_t{1}, size_t{1400}, size_t{8000}}) {
        const std::string payload = test::AllBytes(1).substr(0, 1) + std::string(n, 'u');
        auto d = co_await test::RoundTrip(*pc, payload, test::LoopbackUdp(udp_echo.Port()));
        EXPECT_TRUE(d.data == payload) << n << ": " << d.data.size() << " bytes back";
      }
      (*pc)->Close();
    }(), std::chrono::seconds(600));
    server.entry->Close();
  }
}

// A tunnel server refuses requests that carry the tunnel's mark without a valid token: with a
// fallback the request goes there byte for byte (the echo returns it), without one it is answered
// 404. Requests without the mark are no tunnel requests and meet the usual handshake (and its
// fallback).
TEST(SudokuPair, TunnelProbesWithoutTheKey) {
  CoRunner run;
  ss_test::EchoServer fallback(run.executor());
  PairSetup s{"probe", "prefer_ascii", {}};
  s.mode = "stream";
  Running with = StartServer(ServerOption(s, fmt::format("127.0.0.1:{}", fallback.Port())));
  Running without = StartServer(ServerOption(s));
  ASSERT_TRUE(with.port != 0 && without.port != 0);
  const std::string marked =
      "GET /session HTTP/1.1\r\nHost: example.test\r\nX-Sudoku-Tunnel: stream\r\nAuthorization: Bearer "
      "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\r\n\r\n";
  const std::string plain = "GET /index.html HTTP/1.1\r\nHost: example.test\r\n\r\n";
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    for (const auto& probe : {marked, plain}) {
      auto c = co_await net::TcpConn::Dial(ex, ss_test::Loopback(with.port));
      if (!c) co_return;
      co_await (*c)->Write(probe);
      EXPECT_EQ(co_await ReadUpTo(**c, probe.size()), probe);
      (*c)->Close();
    }
    auto c = co_await net::TcpConn::Dial(ex, ss_test::Loopback(without.port));
    if (!c) co_return;
    co_await (*c)->Write(marked);
    EXPECT_EQ(co_await ReadUpTo(**c, 1000),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: "
              "close\r\n\r\nnot found");
  }(), std::chrono::seconds(60));
  with.entry->Close();
  without.entry->Close();
}

}  // namespace
}  // namespace ferrox::listener
