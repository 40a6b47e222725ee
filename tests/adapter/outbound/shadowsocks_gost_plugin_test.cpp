// The Shadowsocks adapter with the gost-plugin plugin against our Shadowsocks server behind a
// plugin server of the test's own (WebSocket, then with mux one smux session whose streams go to
// the Shadowsocks server): streams to an echo byte for byte, with mux off and on.
#include <mutex>

#include <gtest/gtest.h>

#include "adapter/outbound/shadowsocks.hpp"
#include "adapter/peers.hpp"
#include "common/net/relay.hpp"
#include "common/net/tcp_conn.hpp"
#include "common/net/tcp_listener.hpp"
#include "component/http/server.hpp"
#include "listener/fixture.hpp"
#include "listener/inbound/shadowsocks.hpp"
#include "listener/shadowsocks_fixture.hpp"
#include "support/adapter_dial.hpp"
#include "transport/mux/session.hpp"
#include "transport/mux/smux.hpp"
#include "transport/ws/websocket.hpp"

namespace ferrox::adapter::outbound {
namespace {

using ferrox::testing::CoRunner;
namespace net = common::net;
namespace mux = transport::mux;
namespace http = component::http;

// Runs the adapter and our Shadowsocks server in one process, with a small plugin server between
// them, and passes bytes along the whole chain. A stream goes from the adapter to GostServer, then
// to the Shadowsocks server, then through the direct tunnel to the echo, and the reply comes back
// the same way. The Shadowsocks server has to be started first, because GostServer takes its TCP
// port when built; the adapter's entry is then filled in from GostServer's own port. The option
// test starts no server, since its entries are refused while the adapter is being built.
asio::ip::tcp::endpoint GostLoopback(uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// The server half of the plugin: WebSocket upgrades on any path; with `mux` each carried stream
// is a smux session whose streams are relayed to `target`, else the WebSocket stream itself is.
// The upgrade requests' paths are kept.
class GostServer {
 public:
  GostServer(Executor ex, bool mux, uint16_t target) : mux_(mux), target_(target) {
    http::ServerOptions options;
    options.takeover = [this](http::Takeover t) -> Task<void> {
      {
        // The lock covers only the push and is released before the first co_await, so the mutex is
        // never held while the coroutine is suspended. The path is kept before the upgrade is
        // tried, so a failed upgrade would be counted too.
        std::lock_guard lock(mu_);
        paths_.push_back(t.request.target);
      }
      auto ws = co_await transport::ws::StreamUpgradedWebsocketConn(t.request, t.conn, std::move(t.rest));
      if (!ws) {
        t.conn->Close();
        co_return;
      }
      // Without mux one WebSocket carries one Shadowsocks connection, and this handler stays alive
      // until that relay ends.
      if (!mux_) co_return co_await RelayToTarget(*ws);
      auto session = mux::Session::Start(*ws, std::make_unique<mux::SmuxCodec>(mux::SmuxOptions{.version = 1}),
                                         mux::SessionOptions{.client = false});
      for (;;) {
        auto stream = co_await session->Accept();
        if (!stream) break;
        // Each stream is relayed in a coroutine of its own so that the loop returns to Accept at
        // once. Awaiting the relay here would keep a second stream waiting until the first had
        // ended.
        ferrox::testing::Spawn(co_await asio::this_coro::executor, RelayToTarget(*stream));
      }
      session->Close();
    };
    server_ = http::Server::New([](http::Request) -> Task<http::Response> { co_return http::TextResponse(404, ""); },
                                options);
    // Port 0 lets the system choose a free port, which Port() reads back from the listener.
    listener_ = *net::TcpListener::Listen(ex, GostLoopback(0));
    ferrox::testing::Spawn(ex, server_->Serve(listener_));
  }
  ~GostServer() { server_->Close(); }
  uint16_t Port() const { return listener_->LocalEndpoint().port(); }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  Task<void> RelayToTarget(net::ConnPtr c) {
    // When the target can't be reached, the carried stream is closed, so the client sees its end
    // instead of waiting for a reply.
    auto out = co_await net::TcpConn::Dial(co_await asio::this_coro::executor, GostLoopback(target_));
    if (!out) {
      c->Close();
      co_return;
    }
    co_await net::Relay(c, *out);
  }

  const bool mux_;
  const uint16_t target_;
  std::mutex mu_;
  std::vector<std::string> paths_;
  http::ServerPtr server_;
  std::shared_ptr<net::TcpListener> listener_;
};

TEST(ShadowSocksGostPlugin, StreamsThroughOurServer) {
  auto echo = test::NewEchoServer();
  CoRunner run;
  const std::string all = test::AllBytes();
  auto record = listener::testing::Record("aes-128-gcm", "127.0.0.1:0", false);
  auto server = listener::shadowsocks::New(listener::testing::DirectTunnel(), {}, record);
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  for (bool mux : {false, true}) {
    SCOPED_TRACE(fmt::format("mux {}", mux));
    // Built anew for each mode, so the list of paths starts empty and the check below counts this
    // pass alone.
    GostServer gost(run.executor(), mux, listener::testing::PortsOf(**server).tcp);
    ShadowSocksOption o;
    o.Name = "ss";
    o.Server = "127.0.0.1";
    o.Port = gost.Port();
    o.Password = std::string(listener::testing::kPassword);
    o.Cipher = "aes-128-gcm";
    o.Plugin = "gost-plugin";
    // The doubled braces are fmt escapes: the parsed text is {mode: websocket, ..., mux: true} or
    // the same with false.
    o.PluginOpts = *common::yaml::Parse(fmt::format("{{mode: websocket, host: localhost, path: /gost, mux: {}}}", mux));
    auto adapter = test::Made(NewShadowSocks(o));
    for (int round = 0; round < 2; ++round) {
      auto conn = run.Run(test::Dial(adapter, test::Dest(fmt::format("127.0.0.1:{}", echo->Port()))));
      ASSERT_TRUE(conn) << conn.error().Message();
      EXPECT_TRUE(run.Run(test::EchoOnce(*conn, all)) == all);
      (*conn)->Close();
    }
    // Two rounds must give exactly two upgrades in both modes. With mux on, this also pins that
    // the second dial, made after the first stream was closed, opens a new WebSocket.
    EXPECT_EQ(gost.Paths(), (std::vector<std::string>{"/gost", "/gost"}));
  }
  listener::testing::CloseAndWait(*server);
}

TEST(ShadowSocksGostPlugin, OptionErrors) {
  struct Case {
    const char* opts;
    const char* error;
  };
  const Case cases[] = {
      {"{mode: grpc}", "ss 127.0.0.1:1 obfs mode error: grpc"},
      {"{host: example.test}", "ss 127.0.0.1:1 initialize gost-plugin error: "},  // mode is required
      {"{mode: websocket, tls: true, fingerprint: nothex}", "ss 127.0.0.1:1 initialize gost-plugin error: "},
  };
  for (const auto& c : cases) {
    ShadowSocksOption o;
    o.Name = "ss";
    o.Server = "127.0.0.1";
    o.Port = 1;
    o.Password = "x";
    o.Cipher = "aes-128-gcm";
    o.Plugin = "gost-plugin";
    o.PluginOpts = *common::yaml::Parse(c.opts);
    auto made = NewShadowSocks(o);
    ASSERT_FALSE(made.has_value()) << c.opts;
    // rfind with position 0 can match only at the start, so this is a prefix test: the text after
    // the expected part may vary.
    EXPECT_EQ(made.error().Message().rfind(c.error, 0), 0u) << made.error().Message();
  }
}

}  // namespace
}  // namespace ferrox::adapter::outbound
