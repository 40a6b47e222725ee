// The WebSocket carrier: a proxy stream inside one WebSocket connection (client and server), with
// optional TLS below it, optional early data inside the opening request, and the HTTP-upgrade mode in
// which the same opening exchange is followed by raw bytes instead of frames.
//
// Client entry: StreamWebsocketConn wraps a dialed connection (to the server or to a front end such
// as a reverse proxy) into the carrier. Server entry: an HTTP server that hands over requests with an
// Upgrade field (http::ServerOptions::takeover, or ResponseControl::Hijack inside a handler) passes
// the request, the connection and the bytes read past the head to StreamUpgradedWebsocketConn, which
// answers the upgrade and returns the carried stream.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/net/conn.hpp"
#include "component/http/message.hpp"
#include "component/tls/config.hpp"
#include "context/context.hpp"

namespace ferrox::transport::ws {

namespace net = common::net;
namespace http = component::http;

// The largest frame payload a carrier accepts unless told otherwise; a larger frame ends the stream.
inline constexpr uint64_t kDefaultMaxFramePayload = 8 << 20;

struct WebsocketConfig {
  std::string host;  // server name or IP literal: the default Host and TLS server name
  std::string port;  // decimal
  // Request path, may carry a query. A query value "ed=<n>" turns on early data of up to n bytes in
  // the Sec-WebSocket-Protocol field and is removed from the path.
  std::string path;
  http::Fields headers;  // extra request fields; a "Host" entry overrides the Host
  bool tls = false;
  component::tls::ConfigPtr tls_config;  // null: defaults offering ALPN "http/1.1"
  int max_early_data = 0;                // bytes of the first write sent inside the request
  std::string early_data_header_name;    // empty: early data goes after the path
  // A browser ClientHello to imitate, offering only http/1.1; empty: the global default.
  std::string client_fingerprint;
  bool v2ray_http_upgrade = false;            // no WebSocket key, no framing after the 101 answer
  bool v2ray_http_upgrade_fast_open = false;  // in that mode, do not wait for the answer
  uint64_t max_frame_payload = kDefaultMaxFramePayload;
  // Sees every field of the 101 answer, for callers whose server says more in it.
  std::function<void(std::string_view name, std::string_view value)> on_response_header;
};

// Client side over `conn` (which the caller still owns if this fails). With early data the call
// returns at once and the handshake runs on the first write; otherwise after the handshake, bounded
// by `ctx`. `config` may be changed by the "ed" rule: build one per dial.
Task<Result<net::ConnPtr>> StreamWebsocketConn(context::ContextPtr ctx, net::ConnPtr conn, WebsocketConfig& config);

// True for an HTTP-upgrade client: Upgrade is exactly "websocket" and there is no Sec-WebSocket-Key.
bool IsV2rayHttpUpdate(const http::Request& request);

// Server side: answers the upgrade `request` read from `conn` with 101 and returns the carried
// stream; `rest` holds bytes read past the request head. Early data in Sec-WebSocket-Protocol is
// delivered first. On error the caller answers the request (or closes `conn`).
// `extra_answer` fields go into the 101 answer.
Task<Result<net::ConnPtr>> StreamUpgradedWebsocketConn(const http::Request& request, net::ConnPtr conn,
                                                       std::vector<std::byte> rest,
                                                       uint64_t max_frame_payload = kDefaultMaxFramePayload,
                                                       const http::Fields& extra_answer = {});

// One WebSocket connection over a connection whose opening exchange is done: binary frames out (a
// client masks them), message bytes in as one stream; pings are answered, a close frame ends reading.
net::ConnPtr NewWebsocketConn(net::ConnPtr inner, bool server, uint64_t max_frame_payload = kDefaultMaxFramePayload);

}  // namespace ferrox::transport::ws
