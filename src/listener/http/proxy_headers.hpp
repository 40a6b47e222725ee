// The header rules of the HTTP proxy server: Basic proxy credentials, the proxy and hop-by-hop
// fields that never travel on, and the port 80 that is dropped from a request's host.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "component/auth/authenticator.hpp"
#include "component/http/message.hpp"

namespace ferrox::listener::http {

// The credential after "Basic " (any letter case) of "Proxy-Authorization"; empty otherwise.
std::string parseBasicProxyAuthorization(const component::http::Fields& headers);
// Standard base64 with padding, split at the first ':'; no colon gives "invalid login".
Result<std::pair<std::string, std::string>> decodeBasicProxyAuthorization(std::string_view credential);

// The outcome of checking one request: no response means it passed.
struct AuthOutcome {
  std::optional<component::http::Response> response;  // 407 (no credential) or 403
  std::string user;
};
// `remote` is only for the log lines. Without an authenticator every request passes, and the user
// is whatever its credential decodes to.
AuthOutcome authenticate(const component::http::Request& request, const component::auth::Authenticator* auth);

void removeProxyHeaders(component::http::Fields& headers);
// The proxy fields, the hop-by-hop fields and every field "Connection" names.
void removeHopByHopHeaders(component::http::Fields& headers);
// Drops an explicit port 80 from `host` (IPv6 literals stay bracketed); other ports stay.
std::string removeExtraHTTPHostPort(std::string_view host);
// "Connection" names "Upgrade" (any letter case, in any of its fields).
bool isUpgradeRequest(const component::http::Fields& headers);

// An empty local response (407, 403, 400, 502) in the request's protocol version.
component::http::Response LocalResponse(unsigned status, int version);

}  // namespace ferrox::listener::http
