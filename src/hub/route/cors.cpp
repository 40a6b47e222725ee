// The controller's CORS layer. Browsers send a preflight before a cross-origin request with a body
// or an Authorization header; the layer answers it itself (never passing it to authentication,
// which would refuse it for lack of the header the preflight asks about).
#include <algorithm>
#include <array>
#include <cctype>

#include "base/text.hpp"
#include "hub/route/server.hpp"

namespace ferrox::hub::route {
namespace {

// Upper case, because MethodAllowed converts the method before it searches here. OPTIONS is
// accepted there separately.
constexpr std::array<std::string_view, 5> kAllowedMethods = {"GET", "POST", "PUT", "PATCH", "DELETE"};
// Lower case; the layer always adds Origin to the configured Content-Type and Authorization.
constexpr std::array<std::string_view, 3> kAllowedHeaders = {"content-type", "authorization", "origin"};
// Seconds, kept as text because it is only used as a header value.
constexpr std::string_view kMaxAge = "300";

// The allow list split by how each entry is matched. Entries are stored in lower case and Allowed
// lowers the origin too, so case never decides a match.
struct Origins {
  bool all = false;
  std::vector<std::string> exact;
  std::vector<std::pair<std::string, std::string>> wildcards;  // text before and after the "*"

  explicit Origins(const std::vector<std::string>& allow) {
    // An empty list allows every origin, just as a "*" entry does.
    all = allow.empty();
    for (const auto& entry : allow) {
      std::string o = ToLowerASCII(entry);
      if (o == "*") {
        all = true;
      } else if (size_t star = o.find('*'); star != std::string::npos) {
        // Only the first "*" is a wildcard: "a*b*c" is stored as "a" and "b*c", and the second
        // star must then appear literally in the origin.
        wildcards.emplace_back(o.substr(0, star), o.substr(star + 1));
      } else {
        exact.push_back(std::move(o));
      }
    }
  }

  bool Allowed(std::string_view origin) const {
    if (all) return true;
    std::string o = ToLowerASCII(origin);
    if (std::find(exact.begin(), exact.end(), o) != exact.end()) return true;
    return std::any_of(wildcards.begin(), wildcards.end(), [&](const auto& w) {
      // The size test keeps the two parts from overlapping. With "ab*ba", the origin "aba" starts
      // with "ab" and ends with "ba", but its 3 characters are fewer than the 4 needed.
      return o.size() >= w.first.size() + w.second.size() && o.starts_with(w.first) && o.ends_with(w.second);
    });
  }
};

bool MethodAllowed(std::string_view method) {
  std::string m = ToUpperASCII(method);
  // A preflight's own method is always acceptable.
  return m == "OPTIONS" || std::find(kAllowedMethods.begin(), kAllowedMethods.end(), m) != kAllowedMethods.end();
}

// Takes one name at a time off the front of the comma-separated list and stops at the first one
// not allowed. An empty list passes, and so do blank items, as in "origin,,authorization".
bool HeadersAllowed(std::string_view requested) {
  while (!requested.empty()) {
    size_t comma = requested.find(',');
    std::string h = ToLowerASCII(Trim(requested.substr(0, comma), " \t"));
    if (!h.empty() && std::find(kAllowedHeaders.begin(), kAllowedHeaders.end(), h) == kAllowedHeaders.end()) {
      return false;
    }
    if (comma == std::string_view::npos) break;
    requested.remove_prefix(comma + 1);
  }
  return true;
}

}  // namespace

void Cors::Apply(Router& r) const {
  // The list is parsed once here and shared by the handlers. They capture this pointer and a copy
  // of the flag, so they don't depend on the Cors object staying alive.
  auto origins = std::make_shared<const Origins>(AllowOrigins);
  bool private_network = AllowPrivateNetwork;
  r.Use([origins, private_network](HandlerFunc next) -> HandlerFunc {
    // A coroutine lambda reads its captures from the closure, not from its own frame, so the
    // returned handler must outlive every task it starts.
    return [origins, private_network, next](RouteRequest& req, ResponseWriter& w) -> Task<void> {
      auto origin = req.http.headers.Get("Origin");
      auto request_method = req.http.headers.Get("Access-Control-Request-Method");
      http::Fields& h = w.Header();
      // An OPTIONS request lacking either header is no preflight and goes on to next like other
      // requests.
      if (req.http.method == "OPTIONS" && origin && request_method) {
        h.Add("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
        std::string_view requested_headers = req.Header("Access-Control-Request-Headers");
        // A refused preflight also gets 200. The missing Access-Control-Allow-* headers are what
        // tell the browser to stop.
        if (origins->Allowed(*origin) && MethodAllowed(*request_method) && HeadersAllowed(requested_headers)) {
          // The header can name just one origin, so without "*" the caller's own is echoed as
          // sent. The answer then depends on the request, which Vary tells caches.
          h.Set("Access-Control-Allow-Origin", origins->all ? std::string("*") : std::string(*origin));
          h.Set("Access-Control-Allow-Methods", ToUpperASCII(*request_method));
          if (!requested_headers.empty()) h.Set("Access-Control-Allow-Headers", std::string(requested_headers));
          if (private_network && req.Header("Access-Control-Request-Private-Network") == "true") {
            h.Set("Access-Control-Allow-Private-Network", "true");
          }
          h.Set("Access-Control-Max-Age", std::string(kMaxAge));
        }
        w.WriteHeader(200);
        co_return;
      }
      // Set before next runs, because the handler may send the head itself. Vary is added even
      // when the origin is absent or refused, so a cache doesn't reuse that answer for an allowed
      // one.
      h.Add("Vary", "Origin");
      // A refused origin doesn't stop the request: next still runs, and the answer merely lacks
      // the header that would let the page read it.
      if (origin && origins->Allowed(*origin) && MethodAllowed(req.http.method)) {
        h.Set("Access-Control-Allow-Origin", origins->all ? std::string("*") : std::string(*origin));
      }
      co_await next(req, w);
    };
  });
}

}  // namespace ferrox::hub::route
