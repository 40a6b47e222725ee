/*
 * Makes outbound requests one at a time. HttpRequest applies the options, builds the request and
 * runs it on a client created for that call, whose dial function offers each connection to the
 * inner tunnel before dialing directly. Downloader wraps this as a GET with a deadline.
 */
#include "component/http/http.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/text.hpp"
#include "common/convert/base64.hpp"
#include "common/net/netip.hpp"
#include "component/dialer/dialer.hpp"
#include "component/geodata/geodata.hpp"
#include "component/http/client.hpp"
#include "constant/inner.hpp"
#include "constant/settings.hpp"

namespace ferrox::component::http {
namespace {

// A request's new connections: through the tunnel when it is there, else directly.
Dial TunnelDial(std::string special_proxy) {
  return [special_proxy = std::move(special_proxy)](const context::ContextPtr& ctx, const std::string& host,
                                                    uint16_t port) -> Task<Result<common::net::ConnPtr>> {
    std::string address = common::net::JoinHostPort(host, std::to_string(port));
    // A failed hand-off is not reported: its error is dropped, and the caller sees only the
    // outcome of the direct dial.
    auto handed = constant::inner::HandleTcp(constant::inner::Tunnel(), address, special_proxy);
    if (handed) co_return handed.value();
    auto dialed = co_await dialer::DialContext(ctx, "tcp", address);
    if (!dialed) co_return dialed.error();
    co_return common::net::ConnPtr(dialed.value());
  };
}

}  // namespace

Option WithSpecialProxy(std::string name) {
  // The name is copied out, not moved, so one Option can be applied more than once.
  return [name = std::move(name)](option& o) { o.specialProxy = name; };
}
Option WithBodyLimit(size_t bytes) {
  return [bytes](option& o) { o.bodyLimit = bytes; };
}

// Matches by text, so this string must stay equal to the client's message; if they differ, the
// function just returns false.
bool IsBodyTooLarge(const Error& err) { return err.Message() == "http: response body too large"; }

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? ToUpperASCII(c) : ToLowerASCII(c);
    // A dash makes the next character upper-case and anything else makes it lower-case, so "ETAG"
    // becomes "Etag".
    upper = c == '-';
  }
  return out;
}

Task<Result<Response>> HttpRequest(context::ContextPtr ctx, std::string url, std::string method, Header header,
                                   std::optional<std::string> body, std::vector<Option> options) {
  option opt;
  // Options run in order, so a later one overrides an earlier one that sets the same member.
  for (const auto& apply : options) apply(opt);
  method = ToUpperASCII(method);

  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return Error::Format("parse {:?}: {}", url, parsed.error().message());
  // This view points into `url`, which must stay unmoved and unchanged until the last use of u;
  // hence the target below is a copy.
  const boost::urls::url_view u = *parsed;

  Request request;
  request.method = method;
  request.target = url;
  if (body) request.body = std::move(*body);
  for (const auto& [name, values] : header) {
    const std::string key = CanonicalHeaderKey(name);
    for (const auto& v : values) request.headers.Add(key, v);
  }
  // A User-Agent the caller gave counts even when its value is empty.
  if (!request.headers.Has("User-Agent")) request.headers.Set("User-Agent", constant::CurrentSettings()->global_ua);
  if (u.has_userinfo()) {
    const std::string credentials = std::string(u.user()) + ":" + std::string(u.password());
    // Set runs after the caller's headers are added, so credentials in the URL replace an
    // Authorization field given there.
    request.headers.Set("Authorization", "Basic " + common::convert::Base64Encode(credentials, common::convert::Base64Alphabet::kStd));
  }

  // The TLS configuration is built whatever the scheme, so an error in it also fails a plain http
  // request.
  auto tls = ca::GetTLSConfig(opt.caOption);
  if (!tls) co_return tls.error();

  ClientOptions client_options;
  client_options.dial = TunnelDial(opt.specialProxy);
  client_options.tls = tls.value();
  // Nine redirects plus the first request make the 10 requests of one chain.
  client_options.max_redirects = 9;
  client_options.redirect_limit_fails = true;
  client_options.max_body_bytes = opt.bodyLimit;
  client_options.max_idle_per_host = 100;
  client_options.idle_timeout = std::chrono::seconds(30);
  auto client = Client::New(std::move(client_options));
  co_return co_await client->Do(std::move(ctx), std::move(request));
}

geodata::DownloadFunc Downloader() {
  return [](std::string url, std::chrono::seconds timeout) -> Task<Result<geodata::HttpResponse>> {
    auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), timeout);
    auto response = co_await HttpRequest(ctx, std::move(url), "GET", {});
    // Called before the result is examined, so success and failure both pass through it.
    cancel();
    if (!response) co_return response.error();
    co_return geodata::HttpResponse{static_cast<int>(response.value().status), std::move(response.value().body)};
  };
}

}  // namespace ferrox::component::http
