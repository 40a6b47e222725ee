// The HTTP-shaped carriers a protocol server (VMess, VLESS, Trojan) accepts in front of its own
// protocol: WebSocket at one path, the gRPC-style tunnel under one service name, and XHTTP under
// one base path. One HTTP server per protocol server reads each (decrypted) connection and hands
// every carried stream on; requests for none of them get 404.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "component/http/server.hpp"
#include "component/tls/config.hpp"
#include "transport/xhttp/xhttp.hpp"

namespace ferrox::listener::inbound {

struct HttpCarriers {
  std::string ws_path;
  std::string grpc_service_name;
  std::optional<transport::xhttp::Config> xhttp;

  bool Any() const { return !ws_path.empty() || !grpc_service_name.empty() || xhttp.has_value(); }
  // The ALPN protocols TLS offers for these carriers, in the order clients see them: WebSocket
  // asks for "http/1.1", the tunnel puts "h2" first, XHTTP puts both in front where missing.
  std::vector<std::string> Alpn() const;
};

// The server for `carriers` (null when none is asked for): each carried stream goes to `handle`,
// which owns it. Fails on bad XHTTP settings.
Result<component::http::ServerPtr> NewCarrierServer(const HttpCarriers& carriers,
                                                    std::function<Task<void>(common::net::ConnPtr)> handle);

// The first steps for a connection a protocol server accepted: TLS when `tls` is set, then the
// carriers' server when there is one, which serves the connection to its end. The connection for
// the protocol itself, or null once it was served that way or failed (and was closed). The caller
// keeps `http` alive meanwhile.
Task<common::net::ConnPtr> OpenCarried(common::net::ConnPtr conn, const component::tls::ConfigPtr& tls,
                                       const component::http::ServerPtr& http);

}  // namespace ferrox::listener::inbound
