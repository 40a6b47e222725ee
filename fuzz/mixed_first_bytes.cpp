// The mixed port's first-byte dispatch and the three protocols behind it (SOCKS4/4a, SOCKS5, the
// HTTP proxy): the input is what a client sends on one connection. Whatever comes, the server must
// answer or close without crashing, and end once the client has gone. The tunnel behind it takes
// each connection and closes it.
#include <cstddef>
#include <cstdint>

#include "listener/auth/auth.hpp"
#include "listener/mixed/mixed.hpp"
#include "one_conn.hpp"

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

Task<void> Serve(common::net::ConnPtr conn) {
  static const auto tunnel = std::make_shared<ClosingTunnel>();
  static const auto users =
      listener::auth::NewAuthStore(component::auth::NewAuthenticator({{"user", "pass"}, {"id", ""}}));
  co_await listener::mixed::handleConn(std::move(conn), tunnel, users, {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ferrox::fuzz::RunOneConn(data, size, Serve);
  return 0;
}
