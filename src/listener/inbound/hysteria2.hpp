// The `hysteria2` entry of the `listeners` section and the Hysteria2 server it runs: one QUIC
// endpoint per address (Salamander beneath when configured), HTTP/3 authentication against the
// users, proxy streams and UDP sessions into the tunnel, and the masquerade site for everything
// else.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/addition.hpp"
#include "constant/inbound.hpp"
#include "constant/tunnel.hpp"
#include "listener/config/hysteria2_server.hpp"
#include "listener/inbound/base.hpp"
#include "listener/inbound/option.hpp"
#include "listener/inbound/protocol_server.hpp"
#include "transport/quic/endpoint.hpp"

namespace ferrox::listener::inbound {

using Hysteria2Option = ServerOption<config::Hysteria2Server>;

// Validates the base keys; opens nothing.
Result<constant::InboundListenerPtr> NewHysteria2(Hysteria2Option option);

namespace hysteria2 {

inline constexpr std::string_view kDefaultInName = "DEFAULT-HYSTERIA2";

// A running Hysteria2 server; its endpoints live until Close.
class Listener final : public constant::MultiAddrListener {
 public:
  explicit Listener(config::Hysteria2Server config) : config_(std::move(config)) {}
  ~Listener() override;
  std::vector<common::net::Addr> AddrList() const override;
  Error Close() override;
  std::string Config() const override { return config_.String(); }

  static Result<std::shared_ptr<Listener>> New(constant::TunnelPtr tunnel, std::vector<adapter::inbound::Addition> additions,
                                               const config::Hysteria2Server& config);

 private:
  const config::Hysteria2Server config_;
  std::vector<transport::quic::ServerPtr> endpoints_;
  std::shared_ptr<void> server_;  // what serves the endpoints' connections
};

}  // namespace hysteria2

}  // namespace ferrox::listener::inbound
