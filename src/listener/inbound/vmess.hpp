// The VMess server and the `vmess` entry of the `listeners` section. The server recognises users by
// their AEAD auth IDs or legacy hashes, refuses replays, answers each request and hands the
// session (a stream, a one-destination datagram flow, or a multiplexed session) to the shared
// inbound handler. Plain TCP or TLS carriers; the WebSocket and gRPC-style carriers and REALITY
// come with their own layers and are refused until then.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/inbound/addition.hpp"
#include "base/result.hpp"
#include "constant/inbound.hpp"
#include "constant/tunnel.hpp"
#include "listener/config/vmess_server.hpp"
#include "listener/inbound/base.hpp"
#include "listener/inbound/option.hpp"

namespace ferrox::listener {
class StreamServer;
}

namespace ferrox::listener::vmess {

using Additions = std::vector<adapter::inbound::Addition>;

inline constexpr std::string_view kDefaultInName = "DEFAULT-VMESS";

struct Service;

class Listener final : public constant::MultiAddrListener {
 public:
  Listener(config::VmessServer config, std::shared_ptr<const Service> service);
  ~Listener() override;

  std::vector<common::net::Addr> AddrList() const override;
  // Stops accepting; connections already accepted live on. The last error met.
  Error Close() override;
  std::string Config() const override { return config_.String(); }
  // Serves one accepted connection (after its carrier layers) on a strand of its own.
  void HandleConn(common::net::ConnPtr conn, Additions extra = {}) const;

  static Result<std::shared_ptr<Listener>> New(constant::TunnelPtr tunnel, Additions additions,
                                               const config::VmessServer& config);

 private:
  config::VmessServer config_;
  std::shared_ptr<const Service> service_;
  std::vector<std::shared_ptr<StreamServer>> listeners_;
  std::atomic<bool> closed_{false};
};
using ListenerPtr = std::shared_ptr<Listener>;

inline Result<ListenerPtr> New(constant::TunnelPtr tunnel, Additions additions, const config::VmessServer& config) {
  return Listener::New(std::move(tunnel), std::move(additions), config);
}

struct VmessURL {
  std::string addr;  // host and port
  std::string username;
  std::string uuid;
};
// "vmess://name:uuid@host:port" (any scheme); without user information name and UUID are empty.
Result<VmessURL> ParseVmessURL(std::string_view text);

}  // namespace ferrox::listener::vmess

namespace ferrox::listener::inbound {

using VmessOption = ServerOption<config::VmessServer>;

// Validates the base keys and that `users` is present; opens nothing.
Result<constant::InboundListenerPtr> NewVmess(VmessOption option);

}  // namespace ferrox::listener::inbound
