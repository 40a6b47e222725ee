// The `trojan` entry of the `listeners` section and the Trojan server it runs: TLS (or the
// Shadowsocks layer alone) on every address, the password key checked against the users, then one
// relayed stream or one UDP session per connection. A connection with an unknown key goes to the
// configured fallback server with every byte it sent, or is closed without a word.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/inbound/addition.hpp"
#include "constant/inbound.hpp"
#include "constant/tunnel.hpp"
#include "listener/config/trojan_server.hpp"
#include "listener/inbound/base.hpp"
#include "listener/inbound/option.hpp"
#include "listener/inbound/protocol_server.hpp"

namespace ferrox::listener::inbound {

using TrojanOption = ServerOption<config::TrojanServer>;

// Validates the base keys; opens nothing.
Result<constant::InboundListenerPtr> NewTrojan(TrojanOption option);

namespace trojan {

using Additions = std::vector<adapter::inbound::Addition>;

inline constexpr std::string_view kDefaultInName = "DEFAULT-TROJAN";

struct Service;

// A running Trojan server; its sockets live until Close.
class Listener final : public constant::MultiAddrListener {
 public:
  Listener(config::TrojanServer config, std::shared_ptr<const Service> service);
  ~Listener() override;

  std::vector<common::net::Addr> AddrList() const override { return sockets_.AddrList(); }
  // Closes every socket; connections already accepted live on. The last error met.
  Error Close() override { return sockets_.Close(); }
  std::string Config() const override { return config_.String(); }
  // Serves one accepted connection (TLS and all) on a strand of its own.
  void HandleConn(common::net::ConnPtr conn, Additions extra = {}) const;
  // True once every accept task has ended (after Close).
  bool Done() const { return sockets_.Done(); }

  static Result<std::shared_ptr<Listener>> New(constant::TunnelPtr tunnel, Additions additions,
                                               const config::TrojanServer& config);

 private:
  config::TrojanServer config_;
  std::shared_ptr<const Service> service_;
  ServerSockets sockets_;
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace trojan

}  // namespace ferrox::listener::inbound
