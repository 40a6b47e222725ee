// The Shadowsocks server with the 2022 methods: our client's streams and datagrams through it to
// a local echo, for every method; a request that reaches it in pieces; a key text that is not a
// key refuses to start.
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "common/net/relay.hpp"
#include "listener/inbound/shadowsocks.hpp"
#include "listener/shadowsocks_fixture.hpp"
#include "tunnel/fakes.hpp"

namespace ferrox::listener::ss2022_server_test {

using namespace listener::testing;
using ferrox::testing::CoRunner;

class Every2022Method : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(Every2022Method, StreamAndDatagramThroughServer) {
  const auto [method, key] = GetParam();
  auto tunnel = DirectTunnel();
  auto l = shadowsocks::New(tunnel, {}, Record(method, "127.0.0.1:0", true, key));
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  const ServerPorts ports = PortsOf(**l);
  auto cipher = ClientCipher(method, key);
  CoRunner run;
  ss_test::EchoServer echo(run.executor());
  ss_test::UdpEcho udp_echo(run.executor());
  run.Run(EchoThroughServer(cipher, ports.tcp, echo.Port()));
  EXPECT_TRUE(run.Run(EchoDatagram(cipher, ports.udp, udp_echo.Port())));
  CloseAndWait(*l);
  // The server takes one key: a key list is not a key.
  auto listed = shadowsocks::New(tunnel, {}, Record(method, "127.0.0.1:0", true, std::string(key) + ":" + key));
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().Message().starts_with("bad key: need ")) << listed.error().Message();
}

constexpr const char* kKey16 = "AAECAwQFBgcICQoLDA0ODw==";
constexpr const char* kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// A relay in front of the server for one connection: it passes the client's first `split` bytes,
// pauses, then passes the rest and relays on, so the server's first read ends inside the request.
class SplittingRelay {
 public:
  SplittingRelay(Executor ex, uint16_t server, size_t split)
      : listener_(*net::TcpListener::Listen(ex, ss_test::Loopback(0))) {
    common::runtime::Spawn(ex, Serve(listener_, server, split), "splitting relay");
  }
  ~SplittingRelay() { listener_->Close(); }
  uint16_t Port() const { return listener_->LocalEndpoint().port(); }

 private:
  static Task<void> Serve(std::shared_ptr<net::TcpListener> l, uint16_t server, size_t split) {
    auto client = co_await l->Accept();
    if (!client) co_return;
    const Executor ex = co_await asio::this_coro::executor;
    auto upstream = co_await net::TcpConn::Dial(ex, ss_test::Loopback(server));
    EXPECT_TRUE(upstream.has_value());
    if (!upstream) co_return;
    std::vector<std::byte> head(64 * 1024);
    size_t n = 0;
    while (n <= split) {
      auto r = co_await (*client)->Read(std::span(head).subspan(n));
      n += r.n;
      if (r.err) break;
    }
    EXPECT_GT(n, split);
    EXPECT_FALSE((co_await (*upstream)->Write(std::span(head).first(std::min(n, split)))).err);
    // Long enough for the first piece to be read on its own.
    asio::steady_timer gap(ex, std::chrono::milliseconds(50));
    co_await gap.async_wait(asio::as_tuple(asio::use_awaitable));
    if (n > split) EXPECT_FALSE((co_await (*upstream)->Write(std::span(head).subspan(split, n - split))).err);
    co_await net::Relay(std::move(*client), std::move(*upstream));
  }

  std::shared_ptr<net::TcpListener> listener_;
};

// Our client through a relay that cuts the first segment anywhere (inside the salt, inside the
// sealed fixed header, right after it, inside the variable header): the server reads on until the
// request is whole, and the stream goes through.
TEST(Shadowsocks2022Server, RequestSplitAnywhereIsServed) {
  const char* method = "2022-blake3-aes-128-gcm";  // 16-byte salt; the fixed part is 43 bytes
  auto l = shadowsocks::New(DirectTunnel(), {}, Record(method, "127.0.0.1:0", false, kKey16));
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  const uint16_t server = PortsOf(**l).tcp;
  auto cipher = ClientCipher(method, kKey16);
  CoRunner run;
  ss_test::EchoServer echo(run.executor());
  for (size_t split : {1, 5, 15, 16, 40, 42, 43, 44, 60}) {
    SCOPED_TRACE(split);
    SplittingRelay relay(run.executor(), server, split);
    run.Run(EchoThroughServer(cipher, relay.Port(), echo.Port()));
  }
  CloseAndWait(*l);
}

INSTANTIATE_TEST_SUITE_P(Methods, Every2022Method,
                         ::testing::Values(std::pair{"2022-blake3-aes-128-gcm", kKey16},
                                           std::pair{"2022-blake3-aes-256-gcm", kKey32},
                                           std::pair{"2022-blake3-chacha20-poly1305", kKey32},
                                           std::pair{"2022-blake3-chacha8-poly1305", kKey32},
                                           std::pair{"2022-blake3-aes-128-ccm", kKey16},
                                           std::pair{"2022-blake3-aes-256-ccm", kKey32}),
                         [](const auto& info) {
                           std::string s = info.param.first;
                           for (char& c : s) {
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return s;
                         });

}  // namespace ferrox::listener::ss2022_server_test
