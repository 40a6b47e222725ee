// The controller's router: what is mounted where, and the authentication in front of the API.
#include <mutex>

#include "hub/route/handlers.hpp"
#include "hub/route/server.hpp"

namespace ferrox::hub::route {
namespace {

// Guards the string behind UIPathSlot, which SetUIPath and UIPath touch from whichever thread
// calls them.
std::mutex ui_mu;
// Hands out a bare reference, so a caller must hold ui_mu for as long as it uses the result. The
// local static is built on the first call.
std::string& UIPathSlot() {
  static std::string path;
  return path;
}

// True when the request carries the secret. A non-empty query token on an upgrade decides alone;
// an empty one falls through to the Authorization header.
bool Authorized(const RouteRequest& r, std::string_view secret) {
  // Browsers cannot set headers on a WebSocket, so an upgrade may carry the secret in the query.
  if (r.Header("Upgrade") == "websocket") {
    std::string token = r.Query("token");
    if (!token.empty()) return SafeEqual(token, secret);
  }
  std::string_view auth = r.Header("Authorization");
  // Splits at the first space only: "Bearer abc" gives space = 6, the scheme "Bearer" and the
  // credential "abc". The scheme is matched with its exact letter case, and a second space would
  // count as part of the credential.
  size_t space = auth.find(' ');
  if (space == std::string_view::npos || auth.substr(0, space) != "Bearer") return false;
  return SafeEqual(auth.substr(space + 1), secret);
}

Middleware Authentication(std::string secret) {
  return [secret](HandlerFunc next) -> HandlerFunc {
    return [secret, next](RouteRequest& r, ResponseWriter& w) -> Task<void> {
      // On a mismatch the chain stops here: the 401 is written and `next` is not called.
      if (!Authorized(r, secret)) {
        WriteError(w, 401, ErrUnauthorized);
        co_return;
      }
      co_await next(r, w);
    };
  };
}

}  // namespace

bool SafeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered with OR and the loop has no early exit, so the position of a mismatch
  // does not show in the timing. For "abc" and "abd" the last step gives 0x63 ^ 0x64 = 0x07, hence
  // false.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

void SetUIPath(std::string path) {
  std::lock_guard lock(ui_mu);
  UIPathSlot() = std::move(path);
}

std::string UIPath() {
  std::lock_guard lock(ui_mu);
  // The copy is made before the lock is released, so the caller's string is independent of later
  // SetUIPath calls.
  return UIPathSlot();
}

HandlerFunc WithTunnel(TunnelPtr t, TunnelRoute route) {
  return [t = std::move(t), route](RouteRequest& r, ResponseWriter& w) { return route(t, r, w); };
}

RouterPtr NewRouter(TunnelPtr t, bool is_debug, std::string secret, std::string doh_server, Cors cors) {
  RouterPtr r = Router::New();
  cors.Apply(*r);

  RouterPtr api = r->Group();
  // An empty secret leaves the group without the middleware; the Unix and pipe servers pass "" for
  // this.
  if (!secret.empty()) api->Use(Authentication(secret));
  api->Get("/", Hello);
  api->Get("/logs", GetLogs);
  api->Get("/traffic", Traffic);
  api->Get("/memory", Memory);
  api->Get("/version", Version);
  api->Mount("/configs", ConfigRouter(t));
  api->Mount("/proxies", ProxyRouter(t));
  api->Mount("/group", GroupRouter(t));
  api->Mount("/rules", RuleRouter(t));
  api->Mount("/connections", ConnectionRouter());
  api->Mount("/providers/proxies", ProxyProviderRouter(t));
  api->Mount("/providers/rules", RuleProviderRouter(t));
  api->Mount("/cache", CacheRouter());
  api->Mount("/dns", DnsRouter());
  api->Mount("/restart", RestartRouter());
  api->Mount("/upgrade", UpgradeRouter());
  if (is_debug) api->Mount("/debug", DebugRouter());

  if (std::string ui = UIPath(); !ui.empty()) {
    RouterPtr files = r->Group();
    files->Get("/ui", [](RouteRequest&, ResponseWriter& w) -> Task<void> {
      // With the trailing slash a browser resolves the page's relative links below /ui/ and not
      // against the root.
      w.Header().Set("Location", "/ui/");
      w.WriteHeader(307);
      co_return;
    });
    files->Get("/ui/*", UIFiles(ui));
  }

  if (doh_server.starts_with('/')) {
    // A group of its own, after the API: an API path wins over a DNS-over-HTTPS path that shadows it.
    RouterPtr doh = r->Group();
    doh->Handle(kAnyMethod, doh_server, DohHandler);
    std::string below = doh_server.ends_with('/') ? doh_server + "*" : doh_server + "/*";
    doh->Handle(kAnyMethod, below, DohHandler);
  }
  return r;
}

}  // namespace ferrox::hub::route
