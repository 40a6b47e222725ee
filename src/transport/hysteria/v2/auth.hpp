// The authentication exchange of version 2 and the choice of sender it leads to. The exchange is
// one HTTP/3 request; the HTTP/3 layer plugs in through AuthExchange (client) and AuthFront
// (server), so everything below it (streams, datagrams, rates) stands on its own.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/task.hpp"
#include "common/net/conn.hpp"
#include "transport/quic/endpoint.hpp"

namespace ferrox::transport::hysteria::v2 {

struct AuthRequest {
  std::string auth;  // hysteria-auth
  uint64_t rx = 0;   // hysteria-cc-rx: the client's receive rate, 0 unknown
};

struct AuthResponse {
  int status = 0;        // 233 is success
  bool udp = false;      // hysteria-udp
  bool rx_auto = false;  // hysteria-cc-rx: "auto"
  uint64_t rx = 0;       // the server's receive rate, 0 no limit
};

// Client: what the exchange leaves behind for the connection's life.
struct AuthResult {
  AuthResponse response;
  std::shared_ptr<void> keep;  // the HTTP/3 session, held while the connection is used
  // Opens a proxy stream beside HTTP/3 (null: a plain QUIC stream).
  std::function<Task<Result<common::net::ConnPtr>>()> open_stream;
};
// Client: sends the request on `conn` and reads the response.
using AuthExchange = std::function<Task<Result<AuthResult>>(quic::ConnectionPtr conn, AuthRequest request)>;

// Header parsing of the exchange: unparsable rates count as 0; "true" and its usual spellings are
// true, anything else false.
uint64_t ParseRx(std::string_view text);
bool ParseUdpFlag(std::string_view text);

// The rate each side sends at (0: BBR), from its own upload rate and the peer's announcement.
uint64_t ClientSendRate(const AuthResponse& response, uint64_t up);
uint64_t ServerSendRate(uint64_t client_rx, uint64_t up, bool ignore_client_bandwidth);

// Server: what the HTTP/3 layer asks of the proxy server on one connection.
struct AuthHandlers {
  // For a request recognised as authentication (POST, authority "hysteria", path "/auth"): the
  // 233 response, or nullopt when the credential is wrong (the request then goes to masquerade).
  std::function<Task<std::optional<AuthResponse>>(AuthRequest request)> authenticate;
  // Whether a client bidirectional stream may be claimed as a proxy stream (after success).
  std::function<bool()> authenticated;
  // A claimed stream, its 0x401 type already read.
  std::function<Task<void>(common::net::ConnPtr stream)> proxy_stream;
};

class AuthFront {
 public:
  virtual ~AuthFront() = default;
  // Serves `conn` until it ends: HTTP/3 for requests (authentication or masquerade), proxy
  // streams handed to the handlers.
  virtual Task<void> Serve(quic::ConnectionPtr conn, AuthHandlers handlers) = 0;
};

}  // namespace ferrox::transport::hysteria::v2
