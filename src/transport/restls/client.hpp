// The Restls client: a real TLS 1.3 or TLS 1.2 handshake with the camouflage server that the
// Restls server relays, with the client's proof in the hello's session ID and the server's proof
// masked into its first protected record; then the stream in Restls records whose sizes and
// request/response rhythm follow the configured script.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "common/net/conn.hpp"
#include "component/tls/fingerprint.hpp"
#include "context/context.hpp"
#include "transport/restls/record.hpp"

namespace ferrox::transport::restls {

struct ClientConfig {
  std::string host;
  Secret secret{};
  bool tls12 = false;  // the version hint: which handshake server stands behind the Restls server
  std::vector<ScriptLine> script;
  std::optional<component::tls::ClientHelloId> identity;
};
using ClientConfigPtr = std::shared_ptr<const ClientConfig>;

// The configuration of one proxy entry. Fails with "invalid version hint: should be either tls12 or
// tls13" for a hint other than those (any letter case) and "invalid restls script" for a bad
// script. An empty `client_fingerprint` leaves the identity unset.
Result<ClientConfigPtr> NewClientConfig(std::string host, std::string_view password, std::string_view version_hint,
                                        std::string_view script, std::string_view client_fingerprint);

// Runs the handshake over `conn` under `ctx` and returns the Restls stream; `conn` stays the
// caller's on failure. Without an identity the hello is Chrome 106's. A server that does not prove
// the password fails the handshake before any data is sent.
Task<Result<common::net::ConnPtr>> NewRestls(context::ContextPtr ctx, common::net::ConnPtr conn,
                                             ClientConfigPtr config);

}  // namespace ferrox::transport::restls
