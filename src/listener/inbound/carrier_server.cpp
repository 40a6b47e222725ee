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

// Puts `add`'s HTTP/2 stream route beside the one `options` has (the earlier one wins a request
// both would take).
void JoinStreamRoutes(common::http::ServerOptions& options, common::http::ServerOptions add) {
  if (!options.stream_route) {
    options.stream_route = std::move(add.stream_route);
    options.stream_handler = std::move(add.stream_handler);
    return;
  }
  auto first_route = std::move(options.stream_route);
  auto first = std::move(options.stream_handler);
  auto second_route = std::move(add.stream_route);
  auto second = std::move(add.stream_handler);
  options.stream_route = [first_route, second_route](const common::http::Request& r) {
    return first_route(r) || second_route(r);
  };
  options.stream_handler = [first_route, first, second](common::http::Request r,
                                                        std::shared_ptr<common::http::StreamResponder> s) -> Task<void> {
    if (first_route(r)) co_return co_await first(std::move(r), std::move(s));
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

Result<common::http::ServerPtr> NewCarrierServer(const HttpCarriers& carriers, std::function<Task<void>(ConnPtr)> handle) {
  if (!carriers.Any()) return common::http::ServerPtr();
  common::http::ServerOptions options;
  if (!carriers.grpc_service_name.empty()) transport::gun::ServeTunnel(options, carriers.grpc_service_name, handle);
  // XHTTP over HTTP/1.1 (behind a front end) reaches the plain handler.
  common::http::Handler xhttp1;
  if (carriers.xhttp) {
    common::http::ServerOptions x;
    if (Error e = transport::xhttp::Serve(x, *carriers.xhttp, handle, &xhttp1)) return e;
    JoinStreamRoutes(options, std::move(x));
  }
  common::http::Handler handler = [path = carriers.ws_path, handle,
                                   xhttp1](common::http::Request r) -> Task<common::http::Response> {
    if (path.empty() || !PathMatches(path, r.target) || !r.control || !r.headers.Has("Upgrade")) {
      if (xhttp1) co_return co_await xhttp1(std::move(r));
      co_return common::http::TextResponse(404, "404 page not found\n");
    }
    auto taken = r.control->Hijack();
    if (!taken) co_return common::http::TextResponse(500, taken.error().Message());
    auto carried = co_await transport::ws::StreamUpgradedWebsocketConn(r, taken->conn, std::move(taken->rest));
    if (!carried) {
      // The connection is ours now: the refusal cannot go out as this handler's response.
      taken->conn->Close();
      co_return common::http::Response{};
    }
    co_await handle(std::move(*carried));
    co_return common::http::Response{};
  };
  return common::http::Server::New(std::move(handler), std::move(options));
}

Task<ConnPtr> OpenCarried(ConnPtr conn, const component::tls::ConfigPtr& tls, const common::http::ServerPtr& http) {
  if (tls) {
    // A REALITY server may relay the connection to its real site here instead.
    auto stream = co_await component::tls::ServerStream(conn, tls);
    if (!stream) {
      conn->Close();
      co_return nullptr;
    }
    conn = *stream;
  }
  if (!http) co_return conn;
  co_await http->ServeConn(std::move(conn));
  co_return nullptr;
}

}  // namespace ferrox::listener::inbound
