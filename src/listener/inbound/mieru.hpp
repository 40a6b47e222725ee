// The `mieru` entry of the `listeners` section and the mieru server it runs on every address of
// the entry: each accepted TCP underlay authenticates its user by trial decryption, and every
// session on it names its target with a SOCKS5-style request, answered with success before the
// session goes to the tunnel as a TCP connection (CONNECT) or as datagrams (UDP ASSOCIATE).
#pragma once

#include <condition_variable>
#include <mutex>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/addition.hpp"
#include "constant/inbound.hpp"
#include "constant/tunnel.hpp"
#include "listener/config/mieru_server.hpp"
#include "listener/inbound/base.hpp"
#include "listener/inbound/option.hpp"
#include "listener/inbound/protocol_server.hpp"

namespace ferrox::listener::inbound {

using MieruOption = ServerOption<config::MieruServer>;

// Validates the base keys and the entry's own ("failed to build mieru server config: …"); opens
// nothing.
Result<constant::InboundListenerPtr> NewMieru(MieruOption option);

namespace mieru {

using Additions = std::vector<adapter::inbound::Addition>;
inline constexpr std::string_view kDefaultInName = "DEFAULT-MIERU";
struct Service;

// A running mieru server; its sockets live until Close.
class Listener final : public constant::MultiAddrListener {
 public:
  Listener(config::MieruServer config, std::shared_ptr<const Service> service);
  ~Listener() override;

  std::vector<common::net::Addr> AddrList() const override;
  // Closes every socket; TCP underlays already running end with their connections. UDP sessions
  // end with their socket, and Close waits (bounded) for them and their tasks to be over.
  Error Close() override;
  std::string Config() const override { return config_.String(); }
  bool Done() const;

  // Fails with "failed to start mieru server: %w".
  static Result<std::shared_ptr<Listener>> New(constant::TunnelPtr tunnel, Additions additions,
                                               const config::MieruServer& config);

 private:
  const config::MieruServer config_;
  const std::shared_ptr<const Service> service_;
  ServerSockets sockets_;
  std::vector<common::net::PacketConnPtr> packet_sockets_;
  // The UDP sockets whose server (with its sessions) still runs.
  struct Serving {
    std::mutex mu;
    std::condition_variable ended;
    int running = 0;  // under mu
  };
  std::shared_ptr<Serving> serving_ = std::make_shared<Serving>();
};

}  // namespace mieru
}  // namespace ferrox::listener::inbound
