/*
 * Matches a request's raw path against the registered patterns and runs the handler found, wrapped
 * in middleware, over a writer that buffers or streams the answer. ServeRouter turns each HTTP
 * request into a RouteRequest and a ServerWriter, awaits Serve and takes the finished response.
 * Serve asks Lookup, which tries the router's own routes, then its groups, then its mounts; a
 * mount hands the rest of the path to the sub-router's Serve. The helpers at the end give the
 * routes one form for JSON, errors and plain text.
 */
#include "hub/route/router.hpp"

#include <utility>

namespace ferrox::hub::route {

namespace {

// "/" gives one empty segment, "/a/b" gives "a" and "b", and "/a/" gives "a" and an empty one, so
// a trailing slash changes the match. The views point into `path`, which must outlive them.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The writer over the HTTP server: the body is held until the route returns, or streamed through
// the connection's response control once the route flushes.
class ServerWriter final : public ResponseWriter {
 public:
  explicit ServerWriter(std::shared_ptr<http::ResponseControl> control) : control_(std::move(control)) {}

  http::Fields& Header() override { return response_.headers; }
  void WriteHeader(unsigned status) override {
    // 0 means that no status is set yet. Write and the first flush set 200 themselves, so a later
    // call cannot change it.
    if (status_ == 0) status_ = status;
  }
  unsigned Status() const override { return status_; }

  Error Write(std::string_view bytes) override {
    if (err_) return err_;
    if (status_ == 0) status_ = 200;
    response_.body.append(bytes);
    return {};
  }

  Task<Error> Flush() override {
    if (err_) co_return err_;
    if (!control_) {
      // The error is kept, so later writes fail, but the body buffered so far stays and is still
      // returned by Take.
      err_ = Error::New("streaming is not offered on this connection");
      co_return err_;
    }
    if (!started_) {
      started_ = true;
      if (status_ == 0) status_ = 200;
      response_.status = status_;
      if (Error err = co_await control_->StartStream(response_)) {
        err_ = err;
        co_return err_;
      }
    }
    // Empties the buffer, so that the next flush sends only newer bytes, and keeps the chunk in
    // this frame until it is written.
    std::string chunk = std::exchange(response_.body, {});
    if (Error err = co_await control_->WriteStream(chunk)) err_ = err;
    co_return err_;
  }

  Result<Hijacked> Hijack() override {
    if (err_) return err_;
    // This error is not kept, so the route can still send an ordinary answer.
    if (!control_) return Error::New("taking the connection over is not offered on this connection");
    auto taken = control_->Hijack();
    if (!taken) return taken.error();
    // Every later Write, Flush or Hijack now fails, as the connection belongs to the route.
    err_ = Error::New("http: connection has been hijacked");
    return std::move(taken).value();
  }

  // Moves the response out, so it is called once, after the route has returned.
  http::Response Take() {
    response_.status = status_ == 0 ? 200 : status_;
    return std::move(response_);
  }

 private:
  std::shared_ptr<http::ResponseControl> control_;
  http::Response response_;
  unsigned status_ = 0;
  bool started_ = false;
  Error err_;
};

}  // namespace

struct Router::Route {
  std::string method;
  std::vector<std::string> segments;  // "{name}" or literal; a last "*" matches the rest
  HandlerFunc handler;
};

struct Router::Mounted {
  std::string prefix;  // without a trailing "/"
  RouterPtr sub;
};

// The view points into `params` and is good only while that list is unchanged.
std::string_view RouteRequest::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

std::string_view RouteRequest::Header(std::string_view name) const { return http.headers.Get(name).value_or(""); }

RouteRequest RouteRequest::From(http::Request request) {
  RouteRequest r;
  // A view into the request, so the path and query are copied out before the request is moved
  // below. "/proxies?x=1" gives the path "/proxies" and the query "x=1".
  std::string_view target = request.target;
  size_t q = target.find('?');
  r.route_path = std::string(target.substr(0, q));
  if (r.route_path.empty()) r.route_path = "/";
  if (q != std::string_view::npos) r.query = common::url::ParseQuery(target.substr(q + 1));
  r.http = std::move(request);
  return r;
}

RouterPtr Router::New() { return std::make_shared<Router>(); }

void Router::Use(Middleware m) { middleware_.push_back(std::move(m)); }

// Routes are tried in the order they were added and the first match wins, so a literal segment
// must be added before a "{name}" that would also match it.
void Router::Handle(std::string_view method, std::string_view pattern, HandlerFunc h) {
  auto route = std::make_shared<Route>();
  route->method = std::string(method);
  for (auto seg : Segments(pattern)) route->segments.emplace_back(seg);
  route->handler = std::move(h);
  routes_.push_back(std::move(route));
}

// Trailing slashes are cut so that the rest of a matched path starts with "/". Mounting at "/"
// leaves an empty prefix, which takes every path that no route or group matched.
void Router::Mount(std::string_view prefix, RouterPtr sub) {
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  mounts_.push_back(std::make_shared<Mounted>(Mounted{std::string(prefix), std::move(sub)}));
}

RouterPtr Router::Group() {
  auto g = New();
  groups_.push_back(g);
  return g;
}

HandlerFunc Router::Wrap(HandlerFunc h) const {
  // Going backwards puts the first middleware outermost: with A then B added, the result is
  // A(B(h)). This happens on each lookup, so the middleware functions run once per request.
  for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

HandlerFunc Router::Lookup(RouteRequest& request, std::string_view path, bool& path_known) const {
  auto segs = Segments(path);
  for (const auto& route : routes_) {
    const auto& pat = route->segments;
    bool rest = !pat.empty() && pat.back() == "*";
    size_t fixed = rest ? pat.size() - 1 : pat.size();
    if (rest ? segs.size() < fixed : segs.size() != fixed) continue;
    std::vector<std::pair<std::string, std::string>> params;
    bool ok = true;
    for (size_t i = 0; i < fixed && ok; ++i) {
      const std::string& p = pat[i];
      if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
        // A parameter needs a non-empty segment, so "/{name}" does not match "/".
        if (segs[i].empty()) ok = false;
        else params.emplace_back(p.substr(1, p.size() - 2), std::string(segs[i]));
      } else if (p != segs[i]) {
        ok = false;
      }
    }
    if (!ok) continue;
    if (rest) {
      std::string tail;
      for (size_t i = fixed; i < segs.size(); ++i) {
        if (i > fixed) tail += '/';
        tail.append(segs[i]);
      }
      params.emplace_back("*", std::move(tail));
    }
    if (route->method != kAnyMethod && route->method != request.http.method) {
      // The search goes on, because a later route may have the same path with the right method.
      // The flag only matters if none does, and turns the 404 into a 405.
      path_known = true;
      continue;
    }
    // Stored only on a full match, so rejected candidates leave no parameters behind.
    for (auto& p : params) request.params.push_back(std::move(p));
    return Wrap(route->handler);
  }
  for (const auto& g : groups_) {
    // The group has already applied its own middleware; this router's goes around it.
    if (auto h = g->Lookup(request, path, path_known)) return Wrap(std::move(h));
  }
  for (const auto& m : mounts_) {
    std::string_view prefix = m->prefix;
    if (!path.starts_with(prefix)) continue;
    std::string_view rest = path.substr(prefix.size());
    // The prefix must end at a segment border: "/configs" takes "/configs/x" but not "/configsx".
    if (!rest.empty() && rest.front() != '/') continue;
    std::string sub_path = rest.empty() ? "/" : std::string(rest);
    RouterPtr sub = m->sub;
    return Wrap([sub, sub_path](RouteRequest& r, ResponseWriter& w) -> Task<void> {
      // The sub-router sees only its part of the path. The old value is put back afterwards, so
      // the outer middleware finds its own path again.
      std::string saved = std::exchange(r.route_path, sub_path);
      co_await sub->Serve(r, w);
      r.route_path = std::move(saved);
    });
  }
  return nullptr;
}

Task<void> Router::Serve(RouteRequest& request, ResponseWriter& w) const {
  bool path_known = false;
  HandlerFunc h = Lookup(request, request.route_path, path_known);
  if (!h) {
    unsigned status = path_known ? 405 : 404;
    // Wrapped like a route, so middleware also sees requests that match nothing.
    h = Wrap([status](RouteRequest&, ResponseWriter& w) -> Task<void> {
      // Dashboards look at the status only; a 405 carries no body at all.
      if (status == 404) WriteText(w, status, "404 page not found\n");
      else w.WriteHeader(status);
      co_return;
    });
  }
  // `h` stays in this frame until the await ends, which the coroutine lambdas above rely on, since
  // they read their captures from it.
  co_await h(request, w);
}

http::Handler ServeRouter(RouterPtr router) {
  return [router](http::Request request) -> Task<http::Response> {
    // The control is copied out before the request is moved in the next line.
    ServerWriter w(request.control);
    RouteRequest r = RouteRequest::From(std::move(request));
    co_await router->Serve(r, w);
    co_return w.Take();
  };
}

// ---- response conventions

void HTTPError::WriteJSON(common::json::Writer& w) const {
  w.BeginObject();
  w.Member("message", Message);
  w.EndObject();
}

// These hold only the text; the status is given with each WriteError call.
const HTTPError ErrUnauthorized{"Unauthorized"};
const HTTPError ErrBadRequest{"Body invalid"};
const HTTPError ErrNotFound{"Resource not found"};
const HTTPError ErrRequestTimeout{"Timeout"};

HTTPError NewError(std::string_view message) { return HTTPError{std::string(message)}; }

// The header fields are set before any byte is written. If a status was set earlier, that one
// stays.
void WriteJSONText(ResponseWriter& w, unsigned status, std::string_view json) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // A failed stream keeps its error for the route's next flush.
  (void)w.Write(json);
  (void)w.Write("\n");
}

// The message goes through the JSON writer, so quotes in an error's text cannot break the body.
void WriteError(ResponseWriter& w, unsigned status, const HTTPError& error) { WriteJSON(w, status, error); }

void NoContent(ResponseWriter& w) { w.WriteHeader(204); }

void WriteText(ResponseWriter& w, unsigned status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(text);
}

}  // namespace ferrox::hub::route
