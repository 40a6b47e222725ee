// The `anytls` entry of the `listeners` section and the AnyTLS server it runs: TLS on every
// address, the password hash and padding of the client's first read checked against the users,
// then a server session whose streams each name a destination and go to the tunnel.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/addition.hpp"
#include "constant/inbound.hpp"
#include "constant/tunnel.hpp"
#include "listener/config/anytls_server.hpp"
#include "listener/inbound/base.hpp"
#include "listener/inbound/option.hpp"
#include "listener/inbound/protocol_server.hpp"

namespace ferrox::listener::inbound {

using AnyTLSOption = ServerOption<config::AnyTLSServer>;

// Validates the base keys; opens nothing.
Result<constant::InboundListenerPtr> NewAnyTLS(AnyTLSOption option);

namespace anytls {

using Additions = std::vector<adapter::inbound::Addition>;
inline constexpr std::string_view kDefaultInName = "DEFAULT-ANYTLS";
struct Service;

// A running AnyTLS server; its sockets live until Close.
class Listener final : public constant::MultiAddrListener {
 public:
  Listener(config::AnyTLSServer config, std::shared_ptr<const Service> service);
  ~Listener() override;

  std::vector<common::net::Addr> AddrList() const override { return sockets_.AddrList(); }
  // Closes every socket; sessions already running end with their connections.
  Error Close() override { return sockets_.Close(); }
  std::string Config() const override { return config_.String(); }
  // Serves one accepted connection (TLS and all) on a strand of its own.
  void HandleConn(common::net::ConnPtr conn, Additions extra = {}) const;
  bool Done() const { return sockets_.Done(); }

  static Result<std::shared_ptr<Listener>> New(constant::TunnelPtr tunnel, Additions additions,
                                               const config::AnyTLSServer& config);

 private:
  const config::AnyTLSServer config_;
  const std::shared_ptr<const Service> service_;
  ServerSockets sockets_;
};

}  // namespace anytls
}  // namespace ferrox::listener::inbound
