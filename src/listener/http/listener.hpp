// The local HTTP proxy server, and the start-up and accept loop that the SOCKS and mixed servers
// share with it: bind, optional TLS (client certificates included), the LAN gate, and one task per
// accepted connection. REALITY and ECH are refused until the TLS stack that serves them exists.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/addition.hpp"
#include "base/result.hpp"
#include "common/net/listener.hpp"
#include "constant/tunnel.hpp"
#include "listener/auth/auth.hpp"
#include "listener/config/auth_server.hpp"

namespace ferrox::component::tls {
struct Config;
}

namespace ferrox::listener::http {

using Additions = std::vector<adapter::inbound::Addition>;
// Serves one accepted connection to its end; owns the connection.
using ConnHandler = std::function<Task<void>(common::net::ConnPtr conn, constant::TunnelPtr tunnel,
                                             auth::AuthStorePtr store, Additions additions)>;

inline constexpr std::string_view kErrRealityCertificate = "certificate is unavailable in reality";
inline constexpr std::string_view kErrRealityClientAuth = "client-auth is unavailable in reality";

// A TCP server of the HTTP, SOCKS or mixed kind (the three share this shape).
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // The bound address ("127.0.0.1:7890").
  std::string Address() const;
  // The address as configured; the registry compares it.
  std::string RawAddress() const { return addr_; }
  // Marks the listener closed and closes its socket; accepted connections live on. Any thread.
  Error Close();

  // Binds `settings.Listen`, prepares TLS and starts the accept task, which runs `handler` for each
  // admitted connection. Without additions the server is a default one, tagging its connections
  // with `default_name`. What was bound is closed again when a later step fails.
  static Result<std::shared_ptr<Listener>> Start(constant::TunnelPtr tunnel, Additions additions,
                                                 const config::AuthServer& settings, std::string_view default_name,
                                                 ConnHandler handler);

  struct Private {};
  Listener(Private, common::net::ListenerPtr l, std::string addr) : listener_(std::move(l)), addr_(std::move(addr)) {}

 private:
  static Task<void> AcceptLoop(std::shared_ptr<Listener> self, constant::TunnelPtr tunnel, Additions additions,
                               auth::AuthStorePtr store, bool gated, std::shared_ptr<component::tls::Config> tls,
                               ConnHandler handler);

  common::net::ListenerPtr listener_;
  std::string addr_;
  std::atomic<bool> closed_{false};
};
using ListenerPtr = std::shared_ptr<Listener>;

// The HTTP proxy server; "DEFAULT-HTTP" without additions.
Result<ListenerPtr> NewWithConfig(constant::TunnelPtr tunnel, Additions additions, const config::AuthServer& settings);

// Serves HTTP proxy requests on one client connection until it ends (the mixed server hands it a
// connection whose first byte was only peeked).
Task<void> HandleConn(common::net::ConnPtr conn, constant::TunnelPtr tunnel, auth::AuthStorePtr store,
                      Additions additions);

}  // namespace ferrox::listener::http
