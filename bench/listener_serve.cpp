// The engine's local listeners for throughput runs: an HTTP proxy port, a SOCKS port and a
// fixed-target tunnel to TARGET, all routed DIRECT. Used by scripts/bench/listener.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "adapter/adapter.hpp"
#include "adapter/inbound/auth.hpp"
#include "adapter/outbound/direct.hpp"
#include "listener/http/server.hpp"
#include "listener/proxy_server.hpp"
#include "listener/socks/socks.hpp"
#include "listener/tunnel/fixed_target.hpp"
#include "log/log.hpp"
#include "platform/signals.hpp"
#include "tunnel/tunnel.hpp"

using namespace ferrox;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s HTTP_ADDR SOCKS_ADDR TUNNEL_ADDR TARGET\n", argv[0]);
    return 2;
  }
  platform::IgnoreSigpipe();
  ferrox::log::SetLevel(ferrox::log::LogLevel::kError);
  auto t = std::make_shared<tunnel::Tunnel>();
  auto direct = adapter::NewProxy(adapter::outbound::NewDirect());
  t->UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}}, {});
  t->SetMode(tunnel::TunnelMode::kDirect);
  t->OnRunning();
  adapter::inbound::SetAllowedIPs({*common::net::Prefix::Parse("0.0.0.0/0")});
  listener::config::AuthServer s;
  s.Enable = true;
  s.AuthStore = listener::auth::DefaultAuthStore();
  s.Listen = argv[1];
  auto h = listener::http::NewWithConfig(t, {}, s);
  s.Listen = argv[2];
  auto k = listener::socks::NewWithConfig(t, {}, s);
  auto f = listener::tunnel::New(argv[3], argv[4], "", t, {});
  if (!h || !k || !f) {
    std::fprintf(stderr, "listen failed\n");
    return 1;
  }
  asio::io_context signals_ctx;
  asio::signal_set signals(signals_ctx, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) {
    (*h)->Close();
    (*k)->Close();
    (*f)->Close();
  });
  signals_ctx.run();
  // The engine's I/O threads run until the process ends, and its process-wide objects (the error
  // sentinels among them) must outlive every task on them: returning from main would destroy those
  // objects under the accept loops still finishing and under live sessions. So, as the engine's own
  // entry does: let the accept loops end, then end the process without static destruction.
  for (int i = 0; i < 200 && !((*h)->Done() && (*k)->Done() && (*f)->Done()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fflush(nullptr);
  std::_Exit(0);
}
