// The `trusttunnel` entry of the `listeners` section and the TrustTunnel servers it runs: on every
// address a TLS listener serving CONNECT tunnels over HTTP/2 (and HTTP/1.1) and/or a UDP socket
// serving them over HTTP/3, the tunnels' streams and UDP sessions handed to the tunnel under the
// authenticated user.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/addition.hpp"
#include "constant/inbound.hpp"
#include "constant/tunnel.hpp"
#include "listener/config/trusttunnel_server.hpp"
#include "listener/inbound/base.hpp"
#include "listener/inbound/option.hpp"
#include "listener/inbound/protocol_server.hpp"
#include "transport/trusttunnel/service.hpp"

namespace ferrox::listener::inbound {

using TrustTunnelOption = ServerOption<config::TrustTunnelServer>;
// Validates the base keys; opens nothing.
Result<constant::InboundListenerPtr> NewTrustTunnel(TrustTunnelOption option);

namespace trusttunnel {

using Additions = std::vector<adapter::inbound::Addition>;
inline constexpr std::string_view kDefaultInName = "DEFAULT-TRUSTTUNNEL";

// Each user's password, taken in list order: a later entry of the same name replaces the earlier.
std::map<std::string, std::string> UserPasswords(const config::AuthUsers& users);

// A running TrustTunnel server set; its sockets live until Close.
class Listener final : public constant::MultiAddrListener {
 public:
  Listener(config::TrustTunnelServer config, std::shared_ptr<transport::trusttunnel::Service> service);
  ~Listener() override;

  // Every TCP listener, then every UDP socket.
  std::vector<common::net::Addr> AddrList() const override;
  // Closes the sockets and every connection being served.
  Error Close() override;
  std::string Config() const override { return config_.String(); }
  bool Done() const { return sockets_.Done(); }

  static Result<std::shared_ptr<Listener>> New(constant::TunnelPtr tunnel, Additions additions,
                                               const config::TrustTunnelServer& config);

 private:
  const config::TrustTunnelServer config_;
  const std::shared_ptr<transport::trusttunnel::Service> service_;
  ServerSockets sockets_;
  std::vector<transport::quic::ServerPtr> quic_;
};

}  // namespace trusttunnel
}  // namespace ferrox::listener::inbound
