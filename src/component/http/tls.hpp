// The HTTP layer's only contact with the TLS implementation: configurations that offer ALPN "h2"
// and "http/1.1", and the client and server handshakes over any Conn.
#pragma once

#include <memory>
#include <string>

#include "common/net/conn.hpp"

namespace ferrox::component::tls {
struct Config;
}

namespace ferrox::component::http {

using TlsConfigPtr = std::shared_ptr<component::tls::Config>;

namespace detail {

inline constexpr std::string_view kAlpnH2 = "h2";
inline constexpr std::string_view kAlpnHttp11 = "http/1.1";

struct Secured {
  common::net::ConnPtr conn;
  std::string alpn;  // the protocol agreed on; empty when none
};

// A copy of `base` (null: defaults with the system roots) for a client to `server_name`, offering
// "h2" (when `h2`) and "http/1.1".
TlsConfigPtr ClientTlsConfig(const TlsConfigPtr& base, const std::string& server_name, bool h2);
// A copy of `base` offering "h2" (when `h2`) and "http/1.1" to clients.
TlsConfigPtr ServerTlsConfig(const TlsConfigPtr& base, bool h2);

// Runs the handshake over `conn`; on failure `conn` is closed.
Task<Result<Secured>> TlsClient(common::net::ConnPtr conn, TlsConfigPtr config);
Task<Result<Secured>> TlsServer(common::net::ConnPtr conn, TlsConfigPtr config);

}  // namespace detail
}  // namespace ferrox::component::http
