/*
 * Checks the credential of a proxy request and cleans header fields before they travel on. The
 * functions keep no state of their own: each works on the request or fields it is given, so the
 * caller's order matters. The credential and the upgrade wish have to be read first, since the
 * removal functions delete the very fields they are read from.
 */
#include "listener/http/proxy_headers.hpp"

#include <boost/algorithm/string/predicate.hpp>

#include "base/text.hpp"
#include "common/convert/base64.hpp"
#include "common/net/netip.hpp"
#include "log/log.hpp"

namespace ferrox::listener::http {

using component::http::Fields;

namespace {
// Calls fn for each comma-separated piece, empty ones included: "a,,b" gives "a", "" and "b", and
// an empty value gives one empty token.
template <typename Fn>
void ForEachToken(std::string_view value, Fn&& fn) {
  size_t start = 0;
  for (;;) {
    size_t i = value.find(',', start);
    fn(Trim(value.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start), " \t"));
    if (i == std::string_view::npos) return;
    start = i + 1;
  }
}
}  // namespace

std::string parseBasicProxyAuthorization(const Fields& headers) {
  auto v = headers.Get("Proxy-Authorization");
  // "Basic " with nothing after it passes this check and gives an empty credential, which
  // authenticate treats like a missing field.
  if (!v || v->size() <= 5 || v->size() < 6 || !boost::algorithm::iequals(v->substr(0, 6), "Basic ")) return {};
  return std::string(v->substr(6));
}

Result<std::pair<std::string, std::string>> decodeBasicProxyAuthorization(std::string_view credential) {
  auto plain = TRY(common::convert::Base64Decode(credential, common::convert::Base64Alphabet::kStd));
  // Only the first colon splits, so a password may contain more: "a:b:c" is user "a" with password
  // "b:c".
  size_t colon = plain.find(':');
  if (colon == std::string::npos) return Error::New("invalid login");
  return std::pair{plain.substr(0, colon), plain.substr(colon + 1)};
}

component::http::Response LocalResponse(unsigned status, int version) {
  component::http::Response r;
  r.status = status;
  r.version = version;
  return r;
}

AuthOutcome authenticate(const component::http::Request& request, const component::auth::Authenticator* auth) {
  const std::string credential = parseBasicProxyAuthorization(request.headers);
  if (credential.empty() && auth) {
    AuthOutcome out{LocalResponse(407, request.version), {}};
    out.response->headers.Add("Proxy-Authenticate", "Basic");
    return out;
  }
  auto decoded = decodeBasicProxyAuthorization(credential);
  std::string user = decoded ? decoded->first : std::string();
  // Without an authenticator a credential that fails to decode still passes, with an empty user
  // name.
  if (!auth || (decoded && auth->Verify(decoded->first, decoded->second))) {
    log::Debugln("Auth success from {} -> {}", request.remote_addr.String(), user);
    return {std::nullopt, std::move(user)};
  }
  log::Infoln("Auth failed from {}", request.remote_addr.String());
  // The refused name is returned too: HandleConn uses it to tell a failed login from a request
  // that named nobody.
  return {LocalResponse(403, request.version), std::move(user)};
}

void removeProxyHeaders(Fields& headers) {
  headers.Del("Proxy-Connection");
  headers.Del("Proxy-Authenticate");
  headers.Del("Proxy-Authorization");
}

void removeHopByHopHeaders(Fields& headers) {
  removeProxyHeaders(headers);
  for (std::string_view f : {"TE", "Trailers", "Transfer-Encoding", "Upgrade"}) headers.Del(f);
  // The names must be gathered before "Connection" is deleted. "Connection: close, X-Foo" deletes
  // "X-Foo", and also a field called "close" if there is one.
  std::vector<std::string> named;
  for (auto v : headers.Values("Connection")) {
    ForEachToken(v, [&](std::string_view t) {
      if (!t.empty()) named.emplace_back(t);
    });
  }
  headers.Del("Connection");
  for (const auto& n : named) headers.Del(n);
}

std::string removeExtraHTTPHostPort(std::string_view host) {
  auto hp = common::net::SplitHostPort(host);
  // A host that does not split into host and port is returned as it came. The split host has lost
  // its brackets, so a colon in it marks an IPv6 literal that needs them back.
  if (!hp || hp->port != "80") return std::string(host);
  if (hp->host.find(':') != std::string::npos) return "[" + hp->host + "]";
  return hp->host;
}

bool isUpgradeRequest(const Fields& headers) {
  bool found = false;
  for (auto v : headers.Values("Connection")) {
    ForEachToken(v, [&](std::string_view t) { found = found || boost::algorithm::iequals(t, "Upgrade"); });
  }
  return found;
}

}  // namespace ferrox::listener::http
