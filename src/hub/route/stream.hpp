// Live streams of the REST controller: a WebSocket (server side, text frames only, never read) or,
// for clients that do not upgrade, an endless chunked response of JSON lines.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "base/result.hpp"
#include "base/task.hpp"
#include "common/net/conn.hpp"
#include "hub/route/router.hpp"

namespace ferrox::hub::route {

inline constexpr uint8_t kWsOpText = 1;

// True when the stream is to be a WebSocket: the Upgrade header is exactly "websocket". Any other
// request, "WebSocket" included, gets the plain-HTTP stream.
bool IsWebSocketRequest(const RouteRequest& r);

// Checks the opening handshake, takes the connection over and answers 101. On failure the refusal
// has already been written and the route just returns.
Task<Result<common::net::ConnPtr>> WsUpgrade(RouteRequest& r, ResponseWriter& w);

// One complete, unmasked server frame: the header in one write, the payload in a second.
Task<Error> WsWriteServerMessage(common::net::Conn& conn, uint8_t opcode, std::string_view payload);

// A stream of JSON messages in the mode the request chose. Used by the route's task only.
class JsonStream {
 public:
  // Chooses the mode and starts the stream; null when the WebSocket handshake failed (the refusal
  // is written). In plain mode the head ("application/json", 200) leaves with the first message.
  static Task<std::unique_ptr<JsonStream>> Start(RouteRequest& r, ResponseWriter& w);
  ~JsonStream();

  // Sends one message: `json` (one compact JSON text) and "\n", as one text frame or one flushed
  // chunk. The first error ends the stream: the route returns.
  Task<Error> Send(std::string_view json);

  JsonStream(ResponseWriter& w, common::net::ConnPtr ws);

 private:
  ResponseWriter& w_;
  common::net::ConnPtr ws_;  // null in plain mode
  std::string buf_;          // reused for every message
};

}  // namespace ferrox::hub::route
