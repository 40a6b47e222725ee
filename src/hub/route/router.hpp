// The REST controller's request router and the response conventions every route shares.
//
// A route is a coroutine over a `RouteRequest` and a `ResponseWriter`. The writer buffers the body
// and the HTTP server sends it as one response when the route returns; a route that streams calls
// Flush after each message (the head leaves with the first flush, the body goes out chunked and ends
// when the route returns), and a WebSocket route takes the connection over with Hijack.
//
// Routing works on the raw (still percent-encoded) path, so "%2F" inside a group name stays inside
// its segment: `Param` returns the segment as sent and the route decodes it. Patterns are written
// "/", "/{name}", "/{name}/delay"; a last segment "*" matches the rest of the path (possibly empty),
// readable as Param("*"). Methods compare exactly; kAnyMethod matches every method.
//
// Middleware is a function of the next handler. A router's middleware wraps everything it serves:
// for the router a server runs, that includes its 404 and 405 answers; for a group (`Group`), only
// the routes of the group; for a mounted router, every request under the mount point.
//
// Routers are built once, before serving, on one thread; serving only reads them, from any number
// of request tasks at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/result.hpp"
#include "base/task.hpp"
#include "common/json/writer.hpp"
#include "common/net/conn.hpp"
#include "common/url/url.hpp"
#include "component/http/message.hpp"
#include "component/http/server.hpp"

namespace ferrox::tunnel {
class Tunnel;
}  // namespace ferrox::tunnel

namespace ferrox::hub::route {

namespace http = component::http;

// A connection a route took over from the HTTP server: from then on nothing of HTTP remains, and
// the route owns (and closes) the connection; `rest` holds the bytes read past the request head.
using Hijacked = http::HijackedConn;

// The answer to one request. Used by the request's own task only.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The response's header fields; changes after the head was flushed have no effect.
  virtual http::Fields& Header() = 0;
  // Sets the status. The first call wins; a body written without a call goes out as 200.
  virtual void WriteHeader(unsigned status) = 0;
  // The status set so far, 0 when none.
  virtual unsigned Status() const = 0;
  // Appends body bytes. Fails (and keeps nothing) once a flush failed or the connection was taken
  // over; the error is that of the failed flush.
  virtual Error Write(std::string_view bytes) = 0;
  // Sends the head (with the first call) and the bytes written so far, and waits until they are
  // written. After a flush the body is streamed and ends when the route returns. Not offered on
  // every connection (HTTP/2): then an error.
  virtual Task<Error> Flush() = 0;
  // Takes the connection over; only before anything was flushed. Not offered on every connection
  // (HTTP/2): then an error.
  virtual Result<Hijacked> Hijack() = 0;
};

struct RouteRequest {
  http::Request http;
  // The raw path still to be routed: the whole path at first, the rest below a mount point.
  std::string route_path;
  common::url::Values query;
  // Path parameters of the matched pattern, as sent (not percent-decoded).
  std::vector<std::pair<std::string, std::string>> params;

  // The first value of the query parameter `name`, decoded; "" when absent.
  std::string Query(std::string_view name) const { return query.Get(name); }
  // The path segment matched by `{name}` (or "*" for the rest), as sent; "" when absent.
  std::string_view Param(std::string_view name) const;
  // The first value of the header `name`; "" when absent.
  std::string_view Header(std::string_view name) const;

  // A request for `target` (origin-form, with an optional query), its path ready for routing.
  static RouteRequest From(http::Request request);
};

using HandlerFunc = std::function<Task<void>(RouteRequest&, ResponseWriter&)>;
using Middleware = std::function<HandlerFunc(HandlerFunc next)>;

inline constexpr std::string_view kAnyMethod = "*";

class Router;
using RouterPtr = std::shared_ptr<Router>;

class Router : public std::enable_shared_from_this<Router> {
 public:
  static RouterPtr New();

  // Adds middleware (see the header comment); the first added runs first.
  void Use(Middleware m);
  void Handle(std::string_view method, std::string_view pattern, HandlerFunc h);
  void Get(std::string_view pattern, HandlerFunc h) { Handle("GET", pattern, std::move(h)); }
  void Post(std::string_view pattern, HandlerFunc h) { Handle("POST", pattern, std::move(h)); }
  void Put(std::string_view pattern, HandlerFunc h) { Handle("PUT", pattern, std::move(h)); }
  void Patch(std::string_view pattern, HandlerFunc h) { Handle("PATCH", pattern, std::move(h)); }
  void Delete(std::string_view pattern, HandlerFunc h) { Handle("DELETE", pattern, std::move(h)); }
  // Sends `prefix` ("/configs") and every path below it to `sub`, which sees the rest ("/" for the
  // prefix itself). The sub-router answers its own 404 and 405.
  void Mount(std::string_view prefix, RouterPtr sub);
  // A group sharing this router's paths, with middleware of its own for its routes only.
  RouterPtr Group();

  // Serves one request: the matching route, or 404 / 405, through this router's middleware.
  Task<void> Serve(RouteRequest& request, ResponseWriter& w) const;

  struct Route;
  struct Mounted;

 private:
  // The route for `method` on `path` wrapped in this router's middleware, its parameters stored in
  // `request`; null when none matches (`path_known` set when one matched the path only).
  HandlerFunc Lookup(RouteRequest& request, std::string_view path, bool& path_known) const;
  HandlerFunc Wrap(HandlerFunc h) const;

  std::vector<Middleware> middleware_;
  std::vector<std::shared_ptr<Route>> routes_;
  std::vector<std::shared_ptr<Mounted>> mounts_;
  std::vector<RouterPtr> groups_;
};

// The HTTP server's handler for `router`.
http::Handler ServeRouter(RouterPtr router);

// ---- response conventions shared by every route

// The error body of every route: {"message": text}.
struct HTTPError {
  std::string Message;
  void WriteJSON(common::json::Writer& w) const;
};
extern const HTTPError ErrUnauthorized;    // "Unauthorized", 401
extern const HTTPError ErrBadRequest;      // "Body invalid", 400
extern const HTTPError ErrNotFound;        // "Resource not found", 404
extern const HTTPError ErrRequestTimeout;  // "Timeout", 504
// An HTTPError with another text (usually an error's message).
HTTPError NewError(std::string_view message);

// One JSON text (already compact JSON) and "\n", "application/json", status `status`.
void WriteJSONText(ResponseWriter& w, unsigned status, std::string_view json);
// `value` through the engine's JSON writer (see common/json/writer.hpp: HTML-safe escaping, map keys
// in byte order, records in declaration order), then as WriteJSONText.
template <typename T>
void WriteJSON(ResponseWriter& w, unsigned status, const T& value) {
  WriteJSONText(w, status, common::json::Marshal(value));
}
void WriteError(ResponseWriter& w, unsigned status, const HTTPError& error);
// 204, no body.
void NoContent(ResponseWriter& w);
// "text/plain; charset=utf-8".
void WriteText(ResponseWriter& w, unsigned status, std::string_view text);

// ---- sub-routers of the controller, mounted by the controller's router in the API group.
// Each returns a new router serving the paths below its mount point.
// The routing core the routes below read, handed to every request.
using TunnelPtr = std::shared_ptr<tunnel::Tunnel>;
using TunnelRoute = Task<void> (*)(TunnelPtr t, RouteRequest& r, ResponseWriter& w);
HandlerFunc WithTunnel(TunnelPtr t, TunnelRoute route);

RouterPtr ConfigRouter(TunnelPtr t);  // /configs
RouterPtr RestartRouter();        // /restart
RouterPtr UpgradeRouter();        // /upgrade
RouterPtr ProxyRouter(TunnelPtr t);  // /proxies
RouterPtr GroupRouter(TunnelPtr t);  // /group
RouterPtr RuleRouter(TunnelPtr t);   // /rules
RouterPtr ConnectionRouter();     // /connections
RouterPtr ProxyProviderRouter(TunnelPtr t);  // /providers/proxies
RouterPtr RuleProviderRouter(TunnelPtr t);   // /providers/rules
RouterPtr CacheRouter();          // /cache
RouterPtr DnsRouter();            // /dns

}  // namespace ferrox::hub::route
