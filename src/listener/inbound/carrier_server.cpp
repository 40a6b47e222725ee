#include "listener/inbound/carrier_server.hpp"

#include <algorithm>

#include "component/tls/reality.hpp"
#include "component/tls/stream.hpp"
#include "transport/gun/gun.hpp"
#include "transport/ws/websocket.hpp"

namespace ferrox::listener::inbound {

using common::net::ConnPtr;

namespace {

void PutFront(std::vector<std::string>& list, std::string_view proto) {
  if (std::find(list.begin(), list.end(), proto) == list.end()) list.insert(list.begin(), std::string(proto));
}

// A path ending in "/" serves everything below it, any other path itself alone.
bool PathMatches(std::string_view pattern, std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  return pattern.ends_with('/') ? path.starts_with(pattern) : path == pattern;
}

// Joins two routes: the earlier one wins a request both would take.
using StreamRoute = std::function<bool(const component::http::Request&)>;
StreamRoute EitherRoute(StreamRoute first, StreamRoute second) {
  if (!first || !second) return first ? first : second;
  return [first, second](const component::http::Request& r) { return first(r) || second(r); };
}

// Puts `add`'s stream routes (HTTP/2 and HTTP/1.1) beside the ones `options` has (the earlier one
// wins a request both would take).
void JoinStreamRoutes(component::http::ServerOptions& options, component::http::ServerOptions add) {
  options.h2c_upgrade = options.h2c_upgrade || add.h2c_upgrade;
  if (options.h2c_idle_timeout == Duration::zero()) options.h2c_idle_timeout = add.h2c_idle_timeout;
  if (!options.stream_handler) {
    options.stream_route = std::move(add.stream_route);
    options.stream_route_http1 = std::move(add.stream_route_http1);
    options.stream_handler = std::move(add.stream_handler);
    return;
  }
  auto first_route = options.stream_route;
  auto first_route1 = options.stream_route_http1;
  auto first = std::move(options.stream_handler);
  auto second = std::move(add.stream_handler);
  options.stream_route = EitherRoute(options.stream_route, std::move(add.stream_route));
  options.stream_route_http1 = EitherRoute(options.stream_route_http1, std::move(add.stream_route_http1));
  options.stream_handler = [first_route, first_route1, first, second](
                               component::http::Request r,
                               std::shared_ptr<component::http::StreamResponder> s) -> Task<void> {
    const auto& route = r.version == component::http::kHttp2 ? first_route : first_route1;
    if (route && route(r)) co_return co_await first(std::move(r), std::move(s));
    co_await second(std::move(r), std::move(s));
  };
}

}  // namespace

std::vector<std::string> HttpCarriers::Alpn() const {
  std::vector<std::string> out;
  if (!ws_path.empty()) out.emplace_back("http/1.1");
  if (!grpc_service_name.empty()) PutFront(out, "h2");
  if (xhttp) {
    PutFront(out, "http/1.1");
    PutFront(out, "h2");
  }
  return out;
}

Result<component::http::ServerPtr> NewCarrierServer(const HttpCarriers& carriers,
                                                    std::function<Task<void>(ConnPtr)> handle) {
  if (!carriers.Any()) return component::http::ServerPtr();
  component::http::ServerOptions options;
  if (!carriers.grpc_service_name.empty()) transport::gun::ServeTunnel(options, carriers.grpc_service_name, handle);
  if (carriers.xhttp) {
    component::http::ServerOptions x;
    if (Error e = transport::xhttp::Serve(x, *carriers.xhttp, handle)) return e;
    JoinStreamRoutes(options, std::move(x));
  }
  component::http::Handler handler = [path = carriers.ws_path,
                                      handle](component::http::Request r) -> Task<component::http::Response> {
    if (path.empty() || !PathMatches(path, r.target) || !r.control || !r.headers.Has("Upgrade")) {
      co_return component::http::TextResponse(404, "404 page not found\n");
    }
    auto taken = r.control->Hijack();
    if (!taken) co_return component::http::TextResponse(500, taken.error().Message());
    auto carried = co_await transport::ws::StreamUpgradedWebsocketConn(r, taken->conn, std::move(taken->rest));
    if (!carried) {
      // The connection is ours now: the refusal cannot go out as this handler's response.
      taken->conn->Close();
      co_return component::http::Response{};
    }
    co_await handle(std::move(*carried));
    co_return component::http::Response{};
  };
  return component::http::Server::New(std::move(handler), std::move(options));
}

Task<ConnPtr> OpenCarried(ConnPtr conn, const component::tls::ConfigPtr& tls, const component::http::ServerPtr& http) {
  bool h2_by_alpn = false;
  if (tls) {
    // A REALITY server may relay the connection to its real site here instead.
    auto stream = co_await component::tls::ServerStream(conn, tls);
    // The handshake runs here, before the protocol's first read takes its buffer, and so that
    // the protocol agreed on is known.
    if (!stream || (co_await (*stream)->Handshake())) {
      conn->Close();
      co_return nullptr;
    }
    h2_by_alpn = (*stream)->NegotiatedProtocol() == "h2";
    conn = *stream;
  }
  if (!http) co_return conn;
  co_await http->ServeConn(std::move(conn), h2_by_alpn);
  co_return nullptr;
}

}  // namespace ferrox::listener::inbound
