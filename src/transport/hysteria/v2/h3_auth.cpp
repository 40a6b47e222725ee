/*
 * Carries the authentication exchange over HTTP/3 on both ends. The client side sends one POST,
 * turns the response headers into an AuthResult and leaves the status for the caller to judge. The
 * server side runs HTTP/3 on the connection with three callbacks that share one set of handlers:
 * one answers requests, one decides whether a new stream is a proxy stream, and one takes over the
 * streams so claimed.
 */
#include "transport/hysteria/v2/h3_auth.hpp"

#include "transport/http3/h3_session.hpp"
#include "transport/hysteria/v2/protocol.hpp"
#include "transport/quic/varint.hpp"

namespace ferrox::transport::hysteria::v2 {

namespace http = component::http;

namespace {

constexpr size_t kAuthPaddingMin = 256;
constexpr size_t kAuthPaddingMax = 2048;

bool IsAuthRequest(const http::Request& r) {
  const std::string_view target = r.target;
  // The query is ignored, so "/auth?x=1" matches too; without a '?', find gives npos and substr
  // keeps the whole target.
  return r.method == "POST" && r.authority == kAuthority && target.substr(0, target.find('?')) == kAuthPath;
}

}  // namespace

AuthExchange H3AuthExchange() {
  return [](quic::ConnectionPtr conn, AuthRequest req) -> Task<Result<AuthResult>> {
    auto h3 = http::H3Client::Start(conn);
    http::Request head;
    head.method = "POST";
    head.headers.Add(std::string(kHeaderAuth), req.auth);
    head.headers.Add(std::string(kHeaderRx), std::to_string(req.rx));
    head.headers.Add(std::string(kHeaderPadding), RandomPadding(kAuthPaddingMin, kAuthPaddingMax));
    auto resp = co_await h3->RoundTrip(context::Context::Background(), std::move(head), "https",
                                       std::string(kAuthority), std::string(kAuthPath), 64 * 1024);
    if (!resp) co_return resp.error();
    AuthResult out;
    out.response.status = static_cast<int>(resp->status);
    out.response.udp = ParseUdpFlag(resp->headers.Get(kHeaderUdp).value_or(""));
    const auto rx = resp->headers.Get(kHeaderRx).value_or("");
    // For "auto" the flag carries the meaning, since ParseRx gives 0 for that text.
    out.response.rx_auto = rx == "auto";
    out.response.rx = ParseRx(rx);
    // Both this closure and `keep` hold the session, so it lasts as long as the AuthResult does.
    out.open_stream = [h3]() { return h3->OpenRawStream(); };
    out.keep = h3;
    co_return out;
  };
}

Task<void> H3AuthFront::Serve(quic::ConnectionPtr conn, AuthHandlers handlers) {
  // Shared because the three callbacks below each need the handlers and may outlive this scope's
  // locals.
  auto h = std::make_shared<AuthHandlers>(std::move(handlers));
  auto masquerade = masquerade_;
  http::H3ServerOptions o;
  o.handler = [h, masquerade](http::Request req) -> Task<http::Response> {
    if (IsAuthRequest(req)) {
      AuthRequest ar{std::string(req.headers.Get(kHeaderAuth).value_or("")),
                     ParseRx(req.headers.Get(kHeaderRx).value_or(""))};
      // Only copies of the header values go to the handler, so after a wrong credential `req` is
      // still complete and falls through to the masquerade like any other request.
      if (auto ok = co_await h->authenticate(std::move(ar))) {
        http::Response resp;
        resp.status = kStatusAuthOk;
        resp.headers.Add(std::string(kHeaderUdp), ok->udp ? "true" : "false");
        resp.headers.Add(std::string(kHeaderRx), ok->rx_auto ? std::string("auto") : std::to_string(ok->rx));
        resp.headers.Add(std::string(kHeaderPadding), RandomPadding(kAuthPaddingMin, kAuthPaddingMax));
        co_return resp;
      }
    }
    if (masquerade) co_return co_await masquerade(std::move(req));
    co_return http::TextResponse(404, "404 page not found\n");
  };
  o.claim = [h](std::span<const std::byte> first) {
    // TakeVarint advances only this local span, so the type is still unread in the stream. Before
    // authentication the answer is false even for the right type, and the stream stays with
    // HTTP/3.
    auto v = quic::TakeVarint(first);
    return v && *v == kTcpRequestType && h->authenticated();
  };
  o.claimed = [h](common::net::ConnPtr stream) -> Task<void> {
    // Consumes the type that the claim only peeked at, because ReadTcpRequest expects to start at
    // the address length.
    auto type = co_await ReadVarint(*stream);
    if (!type) {
      stream->Close();
      co_return;
    }
    co_await h->proxy_stream(std::move(stream));
  };
  co_await http::ServeH3(std::move(conn), std::move(o));
}

}  // namespace ferrox::transport::hysteria::v2
