// A minimal TCP relay for throughput runs: every connection accepted on LISTEN is relayed to
// TARGET with the engine's two-way relay. Used by scripts/bench/relay. --no-splice copies between
// the sockets through user space; --layered also puts an opaque pass-through layer over each
// inbound connection, so both directions take the chunk copy that wrapped connections take.
#include <cstdio>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>

#include "common/net/relay.hpp"
#include "common/net/splice.hpp"
#include "common/net/tcp_conn.hpp"
#include "common/net/tcp_listener.hpp"
#include "common/net/wrapper_conn.hpp"
#include "common/runtime/runtime.hpp"
#include "platform/signals.hpp"

using namespace ferrox;
using namespace ferrox::common::net;

namespace {

asio::ip::tcp::endpoint Endpoint(const std::string& text) {
  auto colon = text.rfind(':');
  return {asio::ip::make_address(text.substr(0, colon)), static_cast<uint16_t>(std::stoi(text.substr(colon + 1)))};
}

// Passes everything through but declares nothing replaceable: the relay cannot go beneath it.
struct OpaqueLayer final : WrapperConn {
  using WrapperConn::WrapperConn;
  ConnPtr Upstream() const override { return nullptr; }
};

bool layered = false;

Task<void> Session(ConnPtr inbound, asio::ip::tcp::endpoint target) {
  if (layered) inbound = std::make_shared<OpaqueLayer>(inbound);
  auto ex = co_await asio::this_coro::executor;
  auto outbound = co_await TcpConn::Dial(ex, target);
  if (!outbound) {
    inbound->Close();
    co_return;
  }
  co_await Relay(inbound, *outbound);
}

Task<void> Serve(std::shared_ptr<TcpListener> listener, asio::ip::tcp::endpoint target) {
  for (;;) {
    // Each session on the next I/O thread, on a strand of its own, as the engine runs them.
    auto conn = co_await listener->AcceptOn(common::runtime::IoExecutor());
    if (!conn) co_return;
    asio::co_spawn(common::runtime::MakeStrand((*conn)->GetExecutor()), Session(*conn, target), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && (std::string(argv[3]) == "--no-splice" || std::string(argv[3]) == "--layered")) {
    SetDirectTransfer(false);
    layered = std::string(argv[3]) == "--layered";
  } else if (argc != 3) {
    std::fprintf(stderr, "usage: %s LISTEN_ADDR:PORT TARGET_ADDR:PORT [--no-splice|--layered]\n", argv[0]);
    return 2;
  }
  platform::IgnoreSigpipe();
  auto ex = common::runtime::IoExecutor();
  auto listener = TcpListener::Listen(ex, Endpoint(argv[1]));
  if (!listener) {
    std::fprintf(stderr, "listen: %s\n", listener.error().Message().c_str());
    return 1;
  }
  asio::co_spawn(ex, Serve(*listener, Endpoint(argv[2])), asio::detached);
  asio::io_context signals_ctx;
  asio::signal_set signals(signals_ctx, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { (*listener)->Close(); });
  signals_ctx.run();
  return 0;
}
