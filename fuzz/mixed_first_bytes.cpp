// The mixed port's first-byte dispatch and the three protocols behind it (SOCKS4/4a, SOCKS5, the
// HTTP proxy): the input is what a client sends on one connection. Whatever comes, the server must
// answer or close without crashing, and end once the client has gone. The tunnel behind it takes
// each connection and closes it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/net/deadline/pipe.hpp"
#include "listener/auth/auth.hpp"
#include "listener/mixed/mixed.hpp"

namespace {

using namespace ferrox;

class ClosingTunnel final : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(common::net::ConnPtr conn, constant::MetadataPtr) override {
    conn->Close();
    co_return;
  }
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr) override { packet->Drop(); }
  constant::NatTablePtr NatTable() override { return nullptr; }
};

Task<void> Serve(common::net::ConnPtr conn, bool* served) {
  static const auto tunnel = std::make_shared<ClosingTunnel>();
  static const auto users =
      listener::auth::NewAuthStore(component::auth::NewAuthenticator({{"user", "pass"}, {"id", ""}}));
  co_await listener::mixed::handleConn(std::move(conn), tunnel, users, {});
  *served = true;
}

Task<void> Drain(common::net::ConnPtr conn) {
  std::array<std::byte, 4096> buf;
  for (;;) {
    auto r = co_await conn->Read(buf);
    if (r.err) break;
  }
}

Task<void> Send(common::net::ConnPtr conn, std::span<const std::byte> data) {
  co_await conn->Write(data);
  conn->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asio::io_context io;
  auto [client, server_end] = common::net::deadline::Pipe(io.get_executor());
  bool served = false;
  asio::co_spawn(io, Serve(server_end, &served), asio::detached);
  asio::co_spawn(io, Drain(client), asio::detached);
  asio::co_spawn(io, Send(client, std::span(reinterpret_cast<const std::byte*>(data), size)), asio::detached);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!served && std::chrono::steady_clock::now() < end) io.run_one_for(std::chrono::milliseconds(50));
  if (!served) std::abort();
  client->Close();
  io.poll();
  return 0;
}
