// A Shadowsocks client/server pair of ours for throughput runs, in one process: plain TCP accepted
// on LOCAL is encrypted with METHOD and carried to our own Shadowsocks server on SERVER, which
// decrypts it and relays it to TARGET (named by the SOCKS5 address the local side sends first).
// Both sides use the engine's relay. Used by scripts/bench/shadowsocks.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>

#include "common/net/relay.hpp"
#include "common/net/tcp_conn.hpp"
#include "common/net/tcp_listener.hpp"
#include "common/runtime/runtime.hpp"
#include "platform/signals.hpp"
#include "transport/shadowsocks/core/cipher.hpp"

using namespace ferrox;
using namespace ferrox::common::net;
using ferrox::transport::shadowsocks::core::CipherPtr;

namespace {

// Writes leave at once, as the engine's dialer and listeners are meant to have them: without it,
// a write smaller than the loopback MSS waits for the previous one's acknowledgement.
void NoDelay(const ConnPtr& c) {
  int one = 1;
  setsockopt(c->NativeHandle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

asio::ip::tcp::endpoint Endpoint(const std::string& text) {
  auto colon = text.rfind(':');
  return {asio::ip::make_address(text.substr(0, colon)), static_cast<uint16_t>(std::stoi(text.substr(colon + 1)))};
}

std::vector<std::byte> SocksAddr(const asio::ip::tcp::endpoint& ep) {
  auto v4 = ep.address().to_v4().to_bytes();
  return {std::byte{1}, std::byte(v4[0]), std::byte(v4[1]), std::byte(v4[2]), std::byte(v4[3]),
          std::byte(ep.port() >> 8), std::byte(ep.port() & 0xff)};
}

Task<void> Local(ConnPtr in, asio::ip::tcp::endpoint server, asio::ip::tcp::endpoint target, CipherPtr cipher) {
  auto out = co_await TcpConn::Dial(co_await asio::this_coro::executor, server);
  if (!out) {
    in->Close();
    co_return;
  }
  NoDelay(in);
  NoDelay(*out);
  auto tunnel = cipher->StreamConn(*out);
  if ((co_await tunnel->Write(SocksAddr(target))).err) {
    in->Close();
    tunnel->Close();
    co_return;
  }
  co_await Relay(in, tunnel);
}

Task<void> Server(ConnPtr in, CipherPtr cipher) {
  NoDelay(in);
  auto tunnel = cipher->StreamConn(in);
  std::array<std::byte, 7> addr;
  for (size_t have = 0; have < addr.size();) {
    auto r = co_await tunnel->Read(std::span(addr).subspan(have));
    have += r.n;
    if (r.err && have < addr.size()) {
      tunnel->Close();
      co_return;
    }
  }
  asio::ip::tcp::endpoint target(asio::ip::address_v4({uint8_t(addr[1]), uint8_t(addr[2]), uint8_t(addr[3]), uint8_t(addr[4])}),
                                 static_cast<uint16_t>(unsigned(addr[5]) << 8 | unsigned(addr[6])));
  auto out = co_await TcpConn::Dial(co_await asio::this_coro::executor, target);
  if (!out) {
    tunnel->Close();
    co_return;
  }
  NoDelay(*out);
  co_await Relay(tunnel, *out);
}

template <typename Handler>
Task<void> Serve(std::shared_ptr<TcpListener> listener, Handler handle) {
  for (;;) {
    auto conn = co_await listener->AcceptOn(common::runtime::IoExecutor());
    if (!conn) co_return;
    asio::co_spawn(common::runtime::MakeStrand((*conn)->GetExecutor()), handle(*conn), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s LOCAL_ADDR:PORT SERVER_ADDR:PORT TARGET_ADDR:PORT METHOD PASSWORD\n", argv[0]);
    return 2;
  }
  auto cipher = transport::shadowsocks::core::PickCipher(argv[4], {}, argv[5]);
  if (!cipher) {
    std::fprintf(stderr, "cipher: %s\n", cipher.error().Message().c_str());
    return 1;
  }
  platform::IgnoreSigpipe();
  auto ex = common::runtime::IoExecutor();
  auto server_ep = Endpoint(argv[2]), target = Endpoint(argv[3]);
  auto local = TcpListener::Listen(ex, Endpoint(argv[1]));
  auto server = TcpListener::Listen(ex, server_ep);
  if (!local || !server) {
    std::fprintf(stderr, "listen failed\n");
    return 1;
  }
  CipherPtr c = *cipher;
  asio::co_spawn(ex, Serve(*local, [=](ConnPtr in) { return Local(in, server_ep, target, c); }), asio::detached);
  asio::co_spawn(ex, Serve(*server, [=](ConnPtr in) { return Server(in, c); }), asio::detached);
  asio::io_context signals_ctx;
  asio::signal_set signals(signals_ctx, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) {
    (*local)->Close();
    (*server)->Close();
  });
  signals_ctx.run();
  return 0;
}
