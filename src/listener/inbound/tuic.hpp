// The `tuic` entry of the `listeners` section and the TUIC server set it runs: one UDP socket and
// one QUIC server per address, speaking version 4 (tokens) and/or version 5 (UUIDs and passwords);
// streams and datagrams go to the tunnel.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter/inbound/addition.hpp"
#include "constant/inbound.hpp"
#include "constant/tunnel.hpp"
#include "listener/config/tuic_server.hpp"
#include "listener/inbound/base.hpp"
#include "listener/inbound/option.hpp"
#include "transport/tuic/server.hpp"

namespace ferrox::listener::inbound {

using TuicOption = ServerOption<config::TuicServer>;
// An entry's record before its keys are read, with what an entry that leaves them out runs with.
TuicOption DefaultTuicOption();
// Validates the base keys and the user keys; opens nothing.
Result<constant::InboundListenerPtr> NewTuic(TuicOption option);

namespace tuic {

using Additions = std::vector<adapter::inbound::Addition>;
inline constexpr std::string_view kDefaultInName = "DEFAULT-TUIC";

// A running TUIC server set; its sockets live until Close.
class Listener final : public constant::MultiAddrListener {
 public:
  explicit Listener(config::TuicServer config) : config_(std::move(config)) {}
  ~Listener() override;

  std::vector<common::net::Addr> AddrList() const override;
  Error Close() override;
  std::string Config() const override { return config_.String(); }

  static Result<std::shared_ptr<Listener>> New(constant::TunnelPtr tunnel, Additions additions,
                                               const config::TuicServer& config);

 private:
  const config::TuicServer config_;
  std::vector<transport::tuic::ServerPtr> servers_;
  std::vector<common::net::Addr> addrs_;
};

}  // namespace tuic
}  // namespace ferrox::listener::inbound
