// The `vless` entry of the `listeners` section and the VLESS server it runs: TLS on every address,
// the request read and its user found by id, then one relayed stream or one UDP stream (with a
// fixed destination, or in the packet-address form) per connection, with the Vision flow when the
// user asks for it. With `decryption` the VLESS encryption layer's handshake runs on every
// connection (beneath TLS and the HTTP carriers when they are set) before the request is read.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/inbound/addition.hpp"
#include "constant/inbound.hpp"
#include "constant/tunnel.hpp"
#include "listener/config/vless_server.hpp"
#include "listener/inbound/base.hpp"
#include "listener/inbound/option.hpp"
#include "listener/inbound/protocol_server.hpp"

namespace ferrox::listener::inbound {

using VlessOption = ServerOption<config::VlessServer>;

// Validates the base keys; opens nothing.
Result<constant::InboundListenerPtr> NewVless(VlessOption option);

namespace vless {

using Additions = std::vector<adapter::inbound::Addition>;

inline constexpr std::string_view kDefaultInName = "DEFAULT-VLESS";

struct Service;

// Reads one request off `conn` (after TLS) and serves it to its end; an error when the request is
// refused (nothing has been written to the client then). The caller closes `conn` on error.
Task<Error> NewConnection(std::shared_ptr<const Service> service, common::net::ConnPtr conn, Additions extra);

class Listener final : public constant::MultiAddrListener {
 public:
  Listener(config::VlessServer config, std::shared_ptr<const Service> service);
  ~Listener() override;

  std::vector<common::net::Addr> AddrList() const override { return sockets_.AddrList(); }
  // Closes the sockets and the decryption layer's ticket tables.
  Error Close() override;
  std::string Config() const override { return config_.String(); }
  bool Done() const { return sockets_.Done(); }

  static Result<std::shared_ptr<Listener>> New(constant::TunnelPtr tunnel, Additions additions,
                                               const config::VlessServer& config);

 private:
  config::VlessServer config_;
  std::shared_ptr<const Service> service_;
  ServerSockets sockets_;
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace vless

}  // namespace ferrox::listener::inbound
