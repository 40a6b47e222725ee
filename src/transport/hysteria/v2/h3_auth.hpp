// The authentication exchange over HTTP/3: the client's one POST to https://hysteria/auth, and the
// server's HTTP/3 front, which answers that request, hands every other request (and every wrong
// credential) to the masquerade handler, and takes 0x401 streams out of HTTP/3 once the
// connection is authenticated.
#pragma once

#include "component/http/server.hpp"
#include "transport/hysteria/v2/auth.hpp"

namespace ferrox::transport::hysteria::v2 {

AuthExchange H3AuthExchange();

class H3AuthFront final : public AuthFront {
 public:
  // `masquerade` answers what is not a successful authentication; null: 404.
  explicit H3AuthFront(component::http::Handler masquerade) : masquerade_(std::move(masquerade)) {}
  Task<void> Serve(quic::ConnectionPtr conn, AuthHandlers handlers) override;

 private:
  component::http::Handler masquerade_;
};

}  // namespace ferrox::transport::hysteria::v2
