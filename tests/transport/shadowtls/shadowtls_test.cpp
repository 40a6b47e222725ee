// The borrowed-handshake transport: the wire vectors byte for byte, and our client through our
// server to nginx as the real TLS server, for every version: inner data round trips, a wrong
// password never reaches the inner service, a tampered frame is refused, and a client without the
// password sees nginx's own page.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/net/read_full.hpp"
#include "common/net/tcp_conn.hpp"
#include "common/runtime/runtime.hpp"
#include "component/tls/stream.hpp"
#include "context/context.hpp"
#include "support/bytes_conn.hpp"
#include "support/co_run.hpp"
#include "support/hex_bytes.hpp"
#include "support/loopback_pair.hpp"
#include "support/nginx.hpp"
#include "support/peer_process.hpp"
#include "support/stream_echo.hpp"
#include "support/test_ca.hpp"
#include "transport/shadowtls/client.hpp"
#include "transport/shadowtls/data_conn.hpp"
#include "transport/shadowtls/server.hpp"

namespace ferrox::transport::shadowtls {
namespace {

using common::net::ConnPtr;
using ferrox::testing::CoRunner;
using test::HexBytes;
using test::HexText;

constexpr std::string_view kPassword = "shadowtls-test-password";

Bytes Seq(uint8_t from, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(from + i);
  return b;
}
Bytes Hex(std::string_view h) {
  auto v = HexBytes(h);
  return Bytes(reinterpret_cast<const uint8_t*>(v.data()), reinterpret_cast<const uint8_t*>(v.data()) + v.size());
}
std::string HexOf(ByteView b) { return HexText(std::as_bytes(b)); }
RunningMac MacOf(std::string_view password, ByteView a, ByteView b = {}) {
  RunningMac m(password);
  m.Update(a);
  m.Update(b);
  return m;
}
ByteView Text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(ShadowTls, VersionTwoVector) {
  Bytes stream;
  for (int i = 0; i < 512; ++i) stream.push_back(uint8_t(i));
  RunningMac mac(kPassword);
  mac.Update(ByteView(stream).first(100));
  // The tag is taken without ending the instance: the rest still counts.
  EXPECT_EQ(HexOf(mac.Tag(8)).size(), 16u);
  mac.Update(ByteView(stream).subspan(100));
  const Bytes h8 = mac.Tag(8);
  EXPECT_EQ(HexOf(h8), "c050c51ab9659e40");
  Bytes record;
  AppendRecord(record, kApplicationData, h8, Text("first-data"));
  EXPECT_EQ(HexOf(record), "1703030012c050c51ab9659e4066697273742d64617461");
}

TEST(ShadowTls, VersionThreeHelloAndRewriteVectors) {
  const Bytes hello = Hex(
      "1603010098010000940303202122232425262728292a2b2c2d2e2f3031323334"
      "35363738393a3b3c3d3e3f20c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3"
      "d4d5d6d7d8d9dadb67862f97000213010100004900000014001200000f657861"
      "6d706c652e696e76616c6964002b0003020304003300260024001d0020606162"
      "636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f");
  Bytes zeroed(hello.begin() + kHeaderSize, hello.end());
  std::fill_n(zeroed.begin() + (kTagOffset - kHeaderSize), 4, 0);
  EXPECT_EQ(HexOf(Mac4(kPassword, zeroed)), "67862f97");
  EXPECT_EQ(ClientHelloServerName(hello), "example.invalid");

  const Bytes sr = Seq(0x40, 32);
  const auto key = XorKey(kPassword, sr);
  EXPECT_EQ(HexOf(key), "c89bb987aab440002af609541845984deea449a4ec8b377ac3f71d0c84bd6d4a");
  RunningMac server_side = MacOf(kPassword, sr), client_side = MacOf(kPassword, sr);
  struct Step {
    uint8_t first;
    size_t n;
    const char* rewritten;
  };
  const Step steps[] = {
      {0x90, 40,
       "170303002c1f6fc4de580a2b143e21d697b26f93cf84d806d24e05eb07482e91dd6b5eb7a72810c3e5782a0b341e01f6b7"},
      {0x10, 10, "170303000e50ab6e95d88aab94bea1561732ef"},
  };
  for (const auto& step : steps) {
    Bytes original;
    AppendRecord(original, kApplicationData, {}, Seq(step.first, step.n));
    Bytes r = original;
    RewriteServerRecord(r, server_side, key);
    EXPECT_EQ(HexOf(r), step.rewritten);
    ASSERT_TRUE(RestoreServerRecord(r, client_side, key));
    EXPECT_EQ(r, original);
  }
  // A genuine record of the real server (no rewrite) does not pass as ours.
  Bytes genuine;
  AppendRecord(genuine, kApplicationData, {}, Seq(0x90, 40));
  EXPECT_FALSE(RestoreServerRecord(genuine, client_side, key));
}

// The data phase in both directions: the frames of the vectors go out, come back in, and a
// flipped bit or a replayed frame is refused.
TEST(ShadowTls, VersionThreeDataFrames) {
  const Bytes sr = Seq(0x40, 32);
  const std::string c_frames = "1703030009719a2ef568656c6c6f" "1703030009c35bde6a776f726c64";
  const std::string s_frame = "1703030009b6686dec7265706c79";
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    const Bytes c = {'C'}, s = {'S'};
    // The client writes hello and world, then reads the server's reply.
    auto wire = std::make_shared<ferrox::testing::BytesConn>(ex, std::string(reinterpret_cast<const char*>(Hex(s_frame).data()), 14));
    V3Conn client(wire, MacOf(kPassword, sr, c), MacOf(kPassword, sr, s), std::nullopt, false);
    co_await client.Write(std::string_view("hello"));
    co_await client.Write(std::string_view("world"));
    EXPECT_EQ(HexText(std::as_bytes(std::span(wire->Written()))), c_frames);
    std::array<std::byte, 16> buf;
    IoResult r = co_await client.Read(buf);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), r.n), "reply");

    // The server reads them; a frame that fails its tag ends the stream.
    for (const bool tamper : {false, true}) {
      Bytes in = Hex(c_frames);
      if (tamper) in[20] ^= 1;
      auto w = std::make_shared<ferrox::testing::BytesConn>(ex, std::string(in.begin(), in.end()));
      V3Conn server(w, MacOf(kPassword, sr, s), MacOf(kPassword, sr, c), std::nullopt, true);
      Error end;
      auto got = co_await test::ReadToEnd(server, &end);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data()), got.size()), tamper ? "hello" : "helloworld");
      EXPECT_EQ(end.IsEOF(), !tamper) << end.Message();
      // After a TLS 1.2 handshake a refused frame is answered with the 31-byte fake alert.
      EXPECT_EQ(w->Written().size(), tamper ? 31u : 0u);
    }
    // The same frame twice: the chain refuses the copy.
    Bytes twice = Hex(c_frames.substr(0, 28) + c_frames.substr(0, 28));
    auto w = std::make_shared<ferrox::testing::BytesConn>(ex, std::string(twice.begin(), twice.end()));
    V3Conn server(w, MacOf(kPassword, sr, s), MacOf(kPassword, sr, c), std::nullopt, false);
    Error end;
    co_await test::ReadToEnd(server, &end);
    EXPECT_FALSE(end.IsEOF());
  }());
}

// nginx with TLS on two ports: TLS 1.2 and 1.3 with HTTP/2 (its SETTINGS follow the handshake at
// once), and TLS 1.2 only.
class ShadowTlsPair : public ::testing::Test {
 protected:
  void SetUp() override {
    FERROX_REQUIRE_PROGRAM("nginx");
    const auto leaf = ca_.IssueLeaf();
    const std::string cert = dir_.Write("cert.pem", ca_.ChainPem(leaf));
    const std::string key = dir_.Write("key.pem", leaf.key_pem);
    modern_ = nginx_.NewPort();
    tls12_ = nginx_.NewPort();
    const std::string page = "location / { return 200 \"camouflage page\\n\"; }";
    ASSERT_TRUE(nginx_.Start(fmt::format(
        "  server {{ listen 127.0.0.1:{} ssl http2; ssl_certificate {}; ssl_certificate_key {};"
        " ssl_protocols TLSv1.2 TLSv1.3; {} }}\n"
        "  server {{ listen 127.0.0.1:{} ssl; ssl_certificate {}; ssl_certificate_key {};"
        " ssl_protocols TLSv1.2; {} }}\n",
        modern_, cert, key, page, tls12_, cert, key, page)));
  }

  ServerOption Server(int version, uint16_t port) {
    ServerOption o;
    o.Version = version;
    o.Passwords = {"other-user", std::string(kPassword)};
    if (version == 2) o.Passwords = {std::string(kPassword)};
    o.Handshake.Address = fmt::format("127.0.0.1:{}", port);
    o.Handshake.Dial = [](std::string address) -> Task<Result<ConnPtr>> {
      auto ex = co_await asio::this_coro::executor;
      auto ep = common::net::AddrPort::Parse(address);
      auto c = co_await common::net::TcpConn::Dial(ex, {asio::ip::make_address(ep->addr.String()), ep->port});
      if (!c) co_return c.error();
      co_return ConnPtr(*c);
    };
    return o;
  }

  static ShadowTLSOption Client(int version, std::string fingerprint = "", std::string password = std::string(kPassword)) {
    return ShadowTLSOption{.Password = std::move(password), .Host = "localhost",
                           .ClientFingerprint = std::move(fingerprint), .SkipCertVerify = true, .Version = version,
                           .ALPN = {"h2", "http/1.1"}};
  }

  // Serves one connection and echoes its inner stream; `served` tells whether the server handed
  // the connection to the inner side.
  static Task<void> ServeEcho(ConnPtr raw, ServerOption option, std::shared_ptr<bool> served) {
    auto inner = co_await Serve(raw, option);
    if (!inner || !*inner) co_return;
    *served = true;
    std::array<std::byte, 8192> buf;
    for (;;) {
      IoResult r = co_await (*inner)->Read(buf);
      if (r.n && (co_await (*inner)->Write(std::span(buf).first(r.n))).err) break;
      if (r.err) break;
    }
    (*inner)->Close();
  }

  // Our client through our server: the echo of `size` bytes, or the failure on the way.
  // `linger`: wait a moment before the first write, so that the real server's post-handshake
  // records (session tickets, HTTP/2 settings) reach the client ahead of the tunnel.
  Error Roundtrip(const ServerOption& server, const ShadowTLSOption& client, size_t size, bool* served,
                  bool linger = false) {
    auto flag = std::make_shared<bool>(false);
    Error err = run_.Run([&]() -> Task<Error> {
      auto [c, s] = co_await test::LoopbackConnPair();
      ferrox::testing::Spawn(co_await asio::this_coro::executor, [s, server, flag]() { return ServeEcho(s, server, flag); });
      auto conn = co_await NewShadowTLS(context::Context::Background(), c, client);
      if (!conn) {
        c->Close();
        co_return conn.error();
      }
      if (linger) {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
        co_await t.async_wait(asio::use_awaitable);
      }
      const auto payload = test::RandomPayload(size, 7);
      std::vector<std::byte> back(size);
      using namespace asio::experimental::awaitable_operators;
      auto write = [&]() -> Task<Error> { co_return (co_await (*conn)->Write(payload)).err; };
      auto read = [&]() -> Task<Error> { co_return (co_await common::net::ReadFull(**conn, back)).err; };
      auto [we, re] = co_await (write() && read());
      (*conn)->Close();
      if (we) co_return we;
      if (re) co_return re;
      if (back != payload) co_return Error::New("echo differs");
      co_return Error{};
    }());
    if (served) *served = *flag;
    return err;
  }

  test::TestCA ca_;
  test::TempDir dir_;
  test::Nginx nginx_;
  uint16_t modern_ = 0, tls12_ = 0;
  CoRunner run_;
};

TEST_F(ShadowTlsPair, EveryVersionCarriesTheInnerStream) {
  struct Case {
    int version;
    bool tls12_only;
    const char* fingerprint;
    size_t size;
  };
  const Case cases[] = {
      {1, false, "", 1},        {1, true, "chrome", 1 << 20},  // version 1 never imitates
      {2, false, "", 1 << 20},  {2, true, "", 16384},         {2, false, "chrome", 1},
      {3, false, "", 1 << 20},  {3, false, "chrome", 16384},  {3, false, "firefox", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("v{} {} {} {}", c.version, c.tls12_only ? "tls1.2" : "tls1.3", c.fingerprint, c.size));
    bool served = false;
    Error err = Roundtrip(Server(c.version, c.tls12_only ? tls12_ : modern_), Client(c.version, c.fingerprint), c.size,
                          &served);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(served);
  }
}

// Records of the real TLS session that arrive after the handshake (nginx's session tickets and
// HTTP/2 settings) are dropped by the client, not taken for tunnel data.
TEST_F(ShadowTlsPair, LateRecordsOfTheRealServerAreDropped) {
  for (int version : {2, 3}) {
    for (const char* fingerprint : {"", "chrome"}) {
      SCOPED_TRACE(fmt::format("v{} {}", version, fingerprint));
      bool served = false;
      Error err = Roundtrip(Server(version, modern_), Client(version, fingerprint), 4096, &served, true);
      EXPECT_FALSE(err) << err.Message();
      EXPECT_TRUE(served);
    }
  }
}

TEST_F(ShadowTlsPair, WrongPasswordNeverReachesTheInnerSide) {
  for (int version : {2, 3}) {
    SCOPED_TRACE(version);
    bool served = true;
    Error err = Roundtrip(Server(version, modern_), Client(version, "", "wrong"), 100, &served);
    EXPECT_TRUE(err);
    EXPECT_FALSE(served);
    if (version == 3) EXPECT_EQ(err.Message(), "traffic hijacked or TLS1.3 is not supported");
  }
  // A version 3 server in strict mode does not take a TLS 1.2 handshake, and our client cannot
  // offer one: the handshake fails without reaching the inner side.
  auto strict = Server(3, tls12_);
  strict.StrictMode = true;
  bool served = true;
  EXPECT_TRUE(Roundtrip(strict, Client(3), 10, &served));
  EXPECT_FALSE(served);
}

// A plain TLS client that knows nothing of the password completes its handshake with nginx's
// certificate through the server of every version; versions 2 and 3 leave it with nginx for good,
// so it gets nginx's page (version 1 hands every connection over after the handshake).
TEST_F(ShadowTlsPair, ProbeSeesTheRealServer) {
  for (int version : {1, 2, 3}) {
    SCOPED_TRACE(version);
    auto flag = std::make_shared<bool>(false);
    const std::string page = run_.Run([&]() -> Task<std::string> {
      auto [c, s] = co_await test::LoopbackConnPair();
      auto server = Server(version, version == 1 ? tls12_ : modern_);
      ferrox::testing::Spawn(co_await asio::this_coro::executor, [s, server, flag]() { return ServeEcho(s, server, flag); });
      auto config = std::make_shared<component::tls::Config>();
      config->server_name = "localhost";
      config->insecure_skip_verify = true;
      config->next_protos = {"http/1.1"};
      auto tls = component::tls::Stream::Client(c, config);
      if (!tls) co_return tls.error().Message();
      if (Error e = co_await (*tls)->Handshake()) co_return e.Message();
      EXPECT_FALSE((*tls)->State().peer_certificates.empty());
      co_await (*tls)->Write(std::string_view("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
      auto got = co_await test::ReadToEnd(**tls);
      (*tls)->Close();
      co_return std::string(reinterpret_cast<const char*>(got.data()), got.size());
    }());
    if (version == 1) continue;
    EXPECT_NE(page.find("camouflage page"), std::string::npos) << page;
    EXPECT_FALSE(*flag);
  }
}

}  // namespace
}  // namespace ferrox::transport::shadowtls
