// A client/server pair of our carriers for throughput runs, in one process: plain TCP accepted on
// LOCAL is carried by CARRIER ("websocket" or "grpc") to our carrier server on SERVER, which relays it
// to TARGET. Used by scripts/bench/carriers.
#include <cstdio>
#include <string>

#include <boost/asio/signal_set.hpp>

#include "common/net/netip.hpp"
#include "common/net/relay.hpp"
#include "common/net/tcp_conn.hpp"
#include "common/net/tcp_listener.hpp"
#include "common/runtime/runtime.hpp"
#include "component/http/server.hpp"
#include "log/log.hpp"
#include "platform/signals.hpp"
#include "transport/gun/gun.hpp"
#include "transport/ws/websocket.hpp"

using namespace ferrox;
namespace net = common::net;

namespace {

// Accepts plain TCP connections and pushes each through a carrier to an HTTP server in the same
// process, which dials the target and relays. main fills the server options for the chosen
// carrier, opens both listeners, then spawns the server and the accept loop on the runtime's
// executors. Each accepted connection gets its own coroutine that opens the carrier stream and
// relays until done. The main thread only waits for a signal, then closes the local listener, the
// server and the client pool.
asio::ip::tcp::endpoint Endpoint(const std::string& text) {
  auto hp = net::SplitHostPort(text);
  return {asio::ip::make_address(std::string(hp->host)), static_cast<uint16_t>(std::stoi(std::string(hp->port)))};
}

Task<Result<net::ConnPtr>> DialTcp(asio::ip::tcp::endpoint ep) {
  auto c = co_await net::TcpConn::Dial(co_await asio::this_coro::executor, ep);
  if (!c) co_return c.error();
  co_return net::ConnPtr(*c);
}

// Server side of both carriers. If the target can't be dialed, the carried stream is closed here,
// so the client's relay isn't left waiting on it.
Task<void> RelayTo(net::ConnPtr carried, asio::ip::tcp::endpoint target) {
  auto out = co_await DialTcp(target);
  if (!out) {
    carried->Close();
    co_return;
  }
  co_await net::Relay(carried, *out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s LOCAL_ADDR:PORT SERVER_ADDR:PORT TARGET_ADDR:PORT websocket|grpc\n", argv[0]);
    return 2;
  }
  // Without this, writing to a socket whose peer has gone could end the whole process.
  platform::IgnoreSigpipe();
  log::SetLevel(log::LogLevel::kWarning);
  const auto local = Endpoint(argv[1]), server = Endpoint(argv[2]), target = Endpoint(argv[3]);
  const std::string carrier = argv[4];

  // Both branches only fill in options, so this has to be finished before Server::New receives
  // them.
  component::http::ServerOptions options;
  if (carrier == "websocket") {
    options.takeover = [target](component::http::Takeover t) -> Task<void> {
      auto carried = co_await transport::ws::StreamUpgradedWebsocketConn(t.request, t.conn, std::move(t.rest));
      if (carried) co_await RelayTo(*carried, target);
    };
  } else {
    transport::gun::ServeTunnel(options, "bench", [target](net::ConnPtr c) { return RelayTo(c, target); });
  }
  auto http_server = component::http::Server::New(
      [](component::http::Request) -> Task<component::http::Response> {
        co_return component::http::TextResponse(404, "");
      },
      options);
  auto server_listener = net::TcpListener::Listen(common::runtime::IoExecutor(), server);
  auto local_listener = net::TcpListener::Listen(common::runtime::IoExecutor(), local);
  if (!server_listener || !local_listener) {
    std::fprintf(stderr, "listen failed\n");
    return 1;
  }
  common::runtime::Spawn(http_server->Serve(*server_listener), "carrier server");

  // Built for either carrier, but only the non-websocket branch below dials through it; a
  // websocket run opens a new TCP connection per stream.
  auto pool = std::make_shared<transport::gun::Client>(
      [server] {
        return transport::gun::Transport::New([server](const context::ContextPtr&) { return DialTcp(server); },
                                              nullptr, transport::gun::Config{"bench", "", "127.0.0.1"});
      },
      transport::gun::PoolLimits{});
  // This lambda and the inner one capture nothing and take all they use as parameters. A coroutine
  // frame copies its parameters but not its closure, and the inner closure is gone as soon as its
  // loop pass ends.
  auto accept = [](std::shared_ptr<net::TcpListener> l, asio::ip::tcp::endpoint server, std::string carrier,
                   std::shared_ptr<transport::gun::Client> pool) -> Task<void> {
    for (;;) {
      auto in = co_await l->AcceptOn(common::runtime::IoExecutor());
      if (!in) co_return;
      auto one = [](net::ConnPtr in, asio::ip::tcp::endpoint server, std::string carrier,
                    std::shared_ptr<transport::gun::Client> pool) -> Task<void> {
        // Starts as an error, so a failed TCP dial below needs no branch of its own: it falls
        // through to the check that closes the accepted connection.
        Result<net::ConnPtr> out = Error::New("");
        if (carrier == "websocket") {
          auto tcp = co_await DialTcp(server);
          if (tcp) {
            transport::ws::WebsocketConfig config;
            config.host = "127.0.0.1";
            config.port = std::to_string(server.port());
            config.path = "/";
            out = co_await transport::ws::StreamWebsocketConn(nullptr, *tcp, config);
          }
        } else {
          out = co_await pool->Dial(nullptr);
        }
        if (!out) {
          in->Close();
          co_return;
        }
        co_await net::Relay(in, *out);
      };
      // Spawned rather than awaited, so the loop can accept the next connection while this one
      // relays.
      common::runtime::Spawn((*in)->GetExecutor(), one(*in, server, carrier, pool), "carrier client");
    }
  };
  common::runtime::Spawn(accept(*local_listener, server, carrier, pool), "carrier accept");

  // A context of its own, run by the main thread. The signal wait is its only work, so run()
  // blocks until SIGINT or SIGTERM and returns once the handler has finished. The handler's
  // by-reference captures are therefore still alive when it runs.
  asio::io_context signals_ctx;
  asio::signal_set signals(signals_ctx, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) {
    (*local_listener)->Close();
    http_server->Close();
    pool->Close();
  });
  signals_ctx.run();
  return 0;
}
