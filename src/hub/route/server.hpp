// The REST controller's servers (TCP, TLS, Unix socket, "pipe") and the router they share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/net/addr.hpp"
#include "hub/route/router.hpp"

namespace ferrox::config {
struct Config;
}

namespace ferrox::hub::route {

struct Cors {
  // Compared in lower case; "*" (or an empty list) allows every origin; one "*" inside an entry
  // matches by the text before and after it.
  std::vector<std::string> AllowOrigins{"*"};
  bool AllowPrivateNetwork = true;

  // Installs the CORS layer as `r`'s next middleware.
  void Apply(Router& r) const;
};

// The controller settings of one configuration apply; never changed once built.
struct Config {
  std::string Addr;
  std::string TLSAddr;
  std::string UnixAddr;
  std::string PipeAddr;
  std::string Secret;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string DohServer;
  bool IsDebug = false;
  route::Cors Cors;
  // The routing core the routes read.
  TunnelPtr Tunnel;
};

// Closes the servers of the previous call and starts the configured ones, each in a task of its own
// that logs its outcome; returns at once.
void ReCreateServer(Config cfg);

enum class ServerKind { kTCP, kTLS, kUnix, kPipe };
// The address the running server of `kind` listens on; empty when none runs (it may still be
// starting: ReCreateServer does not wait).
common::net::Addr ServerAddr(ServerKind kind);

// The controller step of applying a configuration: the UI folder from `external-ui` (when set),
// then ReCreateServer with the controller settings, the `tls` section, the log level and `t`.
void ApplyController(const config::Config& cfg, TunnelPtr t);

// The router of every controller server: CORS first, then the API group (behind authentication
// when `secret` is set) over the routing core `t`, the UI files and the DNS-over-HTTPS path.
RouterPtr NewRouter(TunnelPtr t, bool is_debug, std::string secret, std::string doh_server, Cors cors);

// The folder the UI files are served from ("" for none); read when a router is built.
void SetUIPath(std::string path);
std::string UIPath();

// Text equality whose running time depends only on the lengths.
bool SafeEqual(std::string_view a, std::string_view b);

}  // namespace ferrox::hub::route
