/*
 * Builds the client end of the tunnel and returns it as one byte stream. DialTunnel goes through
 * OpenTunnel, which settles mode and target, then calls DialWS for a single WebSocket or DialSplit
 * for a session of separate HTTP requests. Both put the early payload, if there is one, into the
 * opening request and hand the server's answer to handle_response before returning.
 * ApplyEarlyHandshakeOrUpgrade runs last, on the finished tunnel.
 */
#include <atomic>
#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "common/convert/base64.hpp"
#include "common/net/errors.hpp"
#include "common/net/handshake.hpp"
#include "common/net/netip.hpp"
#include "common/net/wrapper_conn.hpp"
#include "common/runtime/runtime.hpp"
#include "common/url/url.hpp"
#include "component/http/h1.hpp"
#include "transport/sudoku/obfs/httpmask/masker.hpp"
#include "transport/sudoku/obfs/httpmask/tunnel.hpp"
#include "transport/sudoku/obfs/httpmask/tunnel_split.hpp"
#include "transport/ws/websocket.hpp"

namespace ferrox::transport::sudoku::obfs::httpmask {

namespace http = component::http;
using common::convert::Base64Alphabet;
using common::net::ConnPtr;

namespace {

// Drops the port when it is the scheme's default: "example.com:443" becomes "example.com" under
// https or wss but stays whole under http. Splitting strips IPv6 brackets, so they are put back:
// "[::1]:443" gives "[::1]". Text that does not split is returned unchanged.
std::string HeaderHost(std::string_view url_host, std::string_view scheme) {
  auto hp = common::net::SplitHostPort(url_host);
  if (!hp) return std::string(url_host);
  const bool default_port = (hp->port == "80" && (scheme == "http" || scheme == "ws")) ||
                            (hp->port == "443" && (scheme == "https" || scheme == "wss"));
  if (!default_port) return std::string(url_host);
  return hp->host.find(':') != std::string::npos ? "[" + hp->host + "]" : hp->host;
}

Task<Result<ConnPtr>> DialSplit(context::ContextPtr ctx, const TunnelTarget& t, const TunnelDialOptions& o,
                                std::string mode) {
  http::ClientOptions co;
  // Ignores the host and port the HTTP client takes from the URL, because an override makes the
  // URL show another host than the one dialed. The captures are copies, since the client moves on
  // into the split connection and outlives `t` and `o`.
  co.dial = [dial = o.dial, host = t.dial_host, port = t.dial_port](const context::ContextPtr& c, const std::string&,
                                                                     uint16_t) { return dial(c, host, port); };
  co.http2 = t.scheme == "https";
  co.max_idle_per_host = 32;
  co.idle_timeout = std::chrono::seconds(30);
  co.max_body_bytes = 64 * 1024;
  detail::SessionInfo info;
  info.client = http::Client::New(std::move(co));
  info.base = t.scheme + "://" + t.url_host;
  info.root = NormalizePathRoot(o.path_root);
  info.header_host = t.header_host;
  info.mode = mode;
  info.auth = TunnelAuth::New(o.auth_key);

  Error last;
  // Transport errors and statuses from 500 up are retried, three attempts in all. Any other status
  // than 200 ends the loop at once: a 404 on the first attempt is final.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      info.client->CloseIdleConnections();
      co_await SleepFor(std::chrono::milliseconds(25));
      // Leaving here reports the previous attempt's error, which says more than a bare
      // cancellation.
      if (ctx->IsDone()) break;
    }
    common::url::Values open_query;
    if (o.early_handshake && !o.early_handshake->request_payload.empty()) {
      open_query.Add("ed", Base64URL(o.early_handshake->request_payload));
    }
    auto resp = co_await info.client->Do(ctx, info.Make("GET", "/session", std::move(open_query)));
    if (!resp) {
      last = resp.error();
      continue;
    }
    const std::string body(TrimSpace(resp->body));
    if (resp->status == 200) {
      auto parsed = ParseAuthorizeResponse(body);
      if (!parsed) co_return Error::Format("{} authorize failed: {}", mode, Quote(body));
      if (parsed->token.empty()) co_return Error::Format("{} authorize empty token", mode);
      // The early answer is processed before the split connection starts. A failure here ends the
      // dial without a retry, as does a 200 whose body cannot be used.
      if (!parsed->early_payload.empty() && o.early_handshake && o.early_handshake->handle_response) {
        if (Error e = co_await o.early_handshake->handle_response(std::move(parsed->early_payload))) co_return e;
      }
      info.token = parsed->token;
      co_return detail::StartSplitConn(co_await asio::this_coro::executor, std::move(info));
    }
    last = Error::Format("{} authorize bad status: {} ({})", mode, detail::StatusLineText(resp->status), body);
    if (resp->status < 500) break;
  }
  co_return last;
}

Task<Result<ConnPtr>> DialWS(context::ContextPtr ctx, const TunnelTarget& t, const TunnelDialOptions& o) {
  auto raw = co_await o.dial(ctx, t.dial_host, t.dial_port);
  if (!raw) co_return raw.error();
  ws::WebsocketConfig cfg;
  cfg.host = t.server_name;
  cfg.port = std::to_string(t.dial_port);
  cfg.path = JoinPathRoot(NormalizePathRoot(o.path_root), "/ws");
  cfg.tls = t.scheme == "wss";
  if (auto auth = TunnelAuth::New(o.auth_key)) {
    // The token signs "/ws" without the path root, although the request path carries the root.
    const std::string token = auth->Token("ws", "GET", "/ws", GetClock().Now().Unix());
    cfg.path += "?auth=" + token;
    cfg.headers.Set("Authorization", "Bearer " + token);
  }
  if (o.early_handshake && !o.early_handshake->request_payload.empty()) {
    CO_TRY(cfg.path, SetEarlyDataQuery(cfg.path, o.early_handshake->request_payload));
  }
  // The server's early answer rides in a header of the 101 response.
  std::vector<uint8_t> early_answer;
  Error early_err;
  // The callback only decodes and stores, because handle_response has to be awaited and so runs
  // after the upgrade. It refers to locals of this coroutine, which stay alive while the upgrade
  // is awaited below.
  cfg.on_response_header = [&](std::string_view name, std::string_view value) {
    if (!EqualFoldASCII(name, "X-Sudoku-Early") || !o.early_handshake || !o.early_handshake->handle_response) return;
    auto raw = common::convert::Base64Decode(TrimSpace(value), common::convert::Base64Alphabet::kRawURL);
    if (!raw) {
      early_err = raw.error();
      return;
    }
    early_answer.assign(raw->begin(), raw->end());
  };
  const BrowserHeaders b = RandomBrowserHeaders();
  cfg.headers.Set("Host", t.header_host);
  cfg.headers.Set("User-Agent", std::string(b.user_agent));
  cfg.headers.Set("Accept", std::string(b.accept));
  cfg.headers.Set("Accept-Language", std::string(b.accept_language));
  cfg.headers.Set("Accept-Encoding", std::string(b.accept_encoding));
  cfg.headers.Set("Cache-Control", "no-cache");
  cfg.headers.Set("Pragma", "no-cache");
  cfg.headers.Set("X-Sudoku-Tunnel", "ws");
  cfg.headers.Set("X-Sudoku-Version", "1");
  auto stream = co_await ws::StreamWebsocketConn(ctx, *raw, cfg);
  if (!stream) {
    (*raw)->Close();
    co_return stream.error();
  }
  // A decoding error wins and skips the handler. A filled early_answer implies that the callback
  // already found early_handshake and its handler present, so they are not tested again.
  if (!early_err && !early_answer.empty()) early_err = co_await o.early_handshake->handle_response(std::move(early_answer));
  if (early_err) {
    (*stream)->Close();
    co_return early_err;
  }
  co_return *stream;
}

}  // namespace

Result<TunnelTarget> NormalizeTunnelTarget(std::string_view server_address, bool tls, std::string_view host_override) {
  auto server = common::net::SplitHostPort(server_address);
  if (!server) return Error::Wrap(fmt::format("invalid server address {}", Quote(server_address)), server.error());
  std::string name = server->host, port = server->port;
  if (!host_override.empty()) {
    auto o = common::net::SplitHostPort(host_override);
    if (o && !o->host.empty()) {
      name = o->host;
    } else if (!o) {
      name = std::string(host_override);
    }
    if (o && !o->port.empty()) port = o->port;
  }
  TunnelTarget t;
  t.scheme = tls ? "https" : "http";
  t.url_host = common::net::JoinHostPort(name, port);
  t.header_host = HeaderHost(t.url_host, t.scheme);
  t.dial_host = server->host;
  int p = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The whole text must be a number from 1 to 65535, so an empty port, "443x" and "70000" all
  // fail.
  if (ec != std::errc{} || end != port.data() + port.size() || p <= 0 || p > 65535) return Error::Format("invalid server address {}: bad port", Quote(server_address));
  t.dial_port = static_cast<uint16_t>(p);
  t.server_name = TrimPortForHost(name);
  return t;
}

namespace {

Task<Result<ConnPtr>> OpenTunnel(context::ContextPtr ctx, std::string server_address, const TunnelDialOptions& o) {
  const std::string mode = NormalizeTunnelMode(o.mode);
  if (mode == "legacy") co_return Error::New("legacy mode does not use http tunnel");
  if (!o.dial) co_return Error::New("httpmask: DialContext is nil");
  CO_TRY(TunnelTarget t, NormalizeTunnelTarget(server_address, o.tls, o.host_override));
  if (mode == "ws") {
    // DialWS turns TLS on only for the scheme "wss", so the http form set by NormalizeTunnelTarget
    // has to be switched first.
    t.scheme = o.tls ? "wss" : "ws";
    t.header_host = HeaderHost(t.url_host, t.scheme);
    co_return co_await DialWS(ctx, t, o);
  }
  if (mode != "auto") co_return co_await DialSplit(ctx, t, o, mode);
  Error stream_err;
  {
    // The three seconds cover the stream attempt with its retries; poll runs under the caller's
    // own context. Cancelling before the return is possible because StartSplitConn is not given
    // this context.
    auto [sctx, cancel] = context::WithTimeout(ctx, std::chrono::seconds(3));
    auto c = co_await DialSplit(sctx, t, o, "stream");
    cancel();
    if (c) co_return c;
    stream_err = c.error();
  }
  auto c = co_await DialSplit(ctx, t, o, "poll");
  if (c) co_return c;
  co_return Error::Wrap(fmt::format("auto tunnel failed: stream: {}; poll", stream_err.Message()), c.error());
}

}  // namespace

// The options are taken by value so that they live in this coroutine's frame while OpenTunnel
// works with a reference to them. When keying fails the tunnel is closed here, as the caller
// receives only the error.
Task<Result<ConnPtr>> DialTunnel(context::ContextPtr ctx, std::string server_address, TunnelDialOptions o) {
  CO_TRY(ConnPtr tunnel, co_await OpenTunnel(std::move(ctx), std::move(server_address), o));
  auto keyed = co_await ApplyEarlyHandshakeOrUpgrade(tunnel, o.early_handshake.get(), o.upgrade);
  if (!keyed) tunnel->Close();
  co_return keyed;
}

}  // namespace ferrox::transport::sudoku::obfs::httpmask
