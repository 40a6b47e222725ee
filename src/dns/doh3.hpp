// DNS over HTTPS on HTTP/3: at most two QUIC connections to the server, every request multiplexed
// on one that is open.
#pragma once

#include <memory>
#include <string>

#include "component/http/message.hpp"
#include "component/tls/config.hpp"
#include "transport/http3/h3_session.hpp"
#include "tunnel/dns_dialer.hpp"

namespace ferrox::dns {

class DoH3Transport {
 public:
  virtual ~DoH3Transport() = default;
  // Sends `request` (its target the absolute "https" URL) and returns the whole response.
  virtual Task<Result<component::http::Response>> Do(context::ContextPtr ctx, component::http::Request request) = 0;
  // Closes every connection; later requests open new ones.
  virtual void Close() = 0;
};
using DoH3TransportPtr = std::shared_ptr<DoH3Transport>;

// Connections go to `addr` (host:port, resolved through `dialer` at each dial) with the TLS server
// name `server_name`.
DoH3TransportPtr NewDoH3Transport(tunnel::DNSDialerPtr dialer, std::string addr, std::string server_name,
                                  bool skip_verify);

// Races a QUIC handshake (ALPN "h3") against a TLS handshake over TCP (with `tls`) to `addr`, each
// connection closed once it is up: success when HTTP/3 should be used (QUIC first, or the TLS probe
// failed first), else the reason for HTTP/2 (the QUIC probe failed first, or "TLS was faster than
// QUIC, prefer it").
Task<Error> ProbeH3(context::ContextPtr ctx, tunnel::DNSDialerPtr dialer, std::string addr, std::string server_name,
                    bool skip_verify, component::tls::ConfigPtr tls);

}  // namespace ferrox::dns
