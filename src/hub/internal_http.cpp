/*
 * Builds a download function on an HTTP client whose dialer hands connections to the tunnel
 * instead of opening sockets itself. The returned lambda shares ownership of that client, so it
 * stays usable after the builder returns, and it puts the caller's timeout on each request.
 */
#include "hub/internal_http.hpp"

#include <fmt/format.h>

#include "common/http/client.hpp"
#include "context/context.hpp"
#include "tunnel/inner.hpp"

namespace ferrox::hub {

component::geodata::DownloadFunc InternalDownloader() {
  common::http::ClientOptions opts;
  opts.dial = [](const context::ContextPtr&, const std::string& host,
                 uint16_t port) -> Task<Result<common::net::ConnPtr>> {
    // A colon in the host means an IPv6 literal, which needs brackets before the port: ::1 with
    // 443 gives [::1]:443, example.com gives example.com:443.
    const std::string address =
        host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
    co_return tunnel::inner::HandleTcp(tunnel::inner::Tunnel(), address, "");
  };
  opts.max_redirects = 10;
  opts.max_body_bytes = 0;
  auto client = common::http::Client::New(std::move(opts));
  return [client](std::string url, std::chrono::seconds timeout) -> Task<Result<component::geodata::HttpResponse>> {
    auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), timeout);
    common::http::Request req;
    req.target = std::move(url);
    auto resp = co_await client->Do(ctx, std::move(req));
    cancel();
    if (!resp) co_return resp.error();
    co_return component::geodata::HttpResponse{static_cast<int>(resp->status), std::move(resp->body)};
  };
}

}  // namespace ferrox::hub
