/*
 * Turns a controller request into a one-way stream of JSON messages, over a WebSocket or a plain
 * HTTP response. JsonStream::Start picks the mode; for a WebSocket it runs the handshake in
 * WsUpgrade, which checks everything it needs before taking the connection from the response
 * writer. From then on the stream owns that connection, and Send frames each message through
 * WsWriteServerMessage. In plain mode the response writer stays in use, so it must outlive the
 * stream.
 */
#include "hub/route/stream.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/text.hpp"
#include "common/net/websocket.hpp"
#include "component/http/h1.hpp"

namespace ferrox::hub::route {
namespace {

// A stream whose client stopped reading (its window full, the connection alive) ends after this
// long instead of holding its task and buffers forever.
constexpr auto kStreamWriteTimeout = std::chrono::seconds(30);

// The header may list several options, as in "keep-alive, Upgrade", so the lowered text is
// searched; the usual single value returns early without a copy.
bool ConnectionUpgrades(std::string_view value) {
  if (value == "Upgrade") return true;
  const std::string lower = ToLowerASCII(value);
  return lower.find("upgrade") != std::string::npos;
}

// Answers the client and returns the same text as an error, so a check can refuse in one statement
// and the caller knows a reply was written.
Error Refuse(ResponseWriter& w, unsigned status, std::string_view text) {
  WriteText(w, status, text);
  return Error::New(std::string(text));
}

}  // namespace

bool IsWebSocketRequest(const RouteRequest& r) { return r.Header("Upgrade") == "websocket"; }

Task<Result<common::net::ConnPtr>> WsUpgrade(RouteRequest& r, ResponseWriter& w) {
  // HTTP/2 carries the WebSocket by extended CONNECT: no Upgrade dance, no key, and the 200 that
  // the writer sends on taking the stream over is the whole answer.
  const bool extended = r.http.protocol == "websocket";
  std::string_view key;
  if (!extended) {
    if (r.http.method != "GET") co_return Refuse(w, 405, "handshake error: bad HTTP request method");
    if (r.http.version < http::kHttp11) co_return Refuse(w, 505, "handshake error: bad HTTP protocol version");
    if (r.http.authority.empty()) co_return Refuse(w, 400, "handshake error: bad Host header");
    if (!EqualFoldASCII(r.Header("Upgrade"), "websocket")) {
      co_return Refuse(w, 400, "handshake error: bad Upgrade header");
    }
    if (!ConnectionUpgrades(r.Header("Connection"))) {
      co_return Refuse(w, 400, "handshake error: bad Connection header");
    }
    key = r.Header("Sec-WebSocket-Key");
    // A key is 16 bytes in base64, which is 24 characters; only the length is checked.
    if (key.size() != 24) co_return Refuse(w, 400, "handshake error: bad Sec-WebSocket-Key header");
  }
  auto version = r.http.headers.Get("Sec-WebSocket-Version");
  if (!version || *version != "13") {
    // Another version gets 426 and learns the supported one from this header, which must be set
    // before Refuse writes the reply. A missing version gets a plain 400.
    if (version) w.Header().Set("Sec-WebSocket-Version", "13");
    co_return Refuse(w, version ? 426 : 400, "handshake error: bad Sec-WebSocket-Version header");
  }
  // Refusals through `w` end here: once the connection is taken, a failure can only close it and
  // return the error.
  auto taken = w.Hijack();
  if (!taken) co_return Refuse(w, 500, taken.error().Message());
  // The server never reads from the socket, so bytes the client sent early are of no use.
  common::net::ConnPtr conn = std::move(taken->conn);
  if (extended) co_return conn;
  http::Fields fields;
  fields.Add("Connection", "Upgrade");
  fields.Add("Sec-Websocket-Accept", common::net::GetWebSocketSecAccept(key));
  fields.Add("Upgrade", "websocket");
  const std::string head = http::HeadText(http::StatusLine(http::kHttp11, 101), fields);
  conn->SetWriteDeadline(common::net::DeadlineAfter(kStreamWriteTimeout));
  auto written = co_await conn->Write(head);
  if (written.err) {
    conn->Close();
    co_return written.err;
  }
  co_return conn;
}

// The length picks the header form: up to 125 it fits in the second byte, up to 65535 it takes two
// more bytes, beyond that eight. A payload of 300 gives 126, 1, 44 (1 * 256 + 44). Because header
// and payload are separate writes, two messages must not be sent at once on one connection.
Task<Error> WsWriteServerMessage(common::net::Conn& conn, uint8_t opcode, std::string_view payload) {
  std::array<uint8_t, 10> header{};
  size_t n = payload.size();
  size_t len = 2;
  header[0] = static_cast<uint8_t>(0x80 | opcode);
  if (n <= 125) {
    header[1] = static_cast<uint8_t>(n);
  } else if (n <= 65535) {
    header[1] = 126;
    header[2] = static_cast<uint8_t>(n >> 8);
    header[3] = static_cast<uint8_t>(n);
    len = 4;
  } else {
    header[1] = 127;
    // Highest byte first. The cast to 64 bits keeps the shift by 56 defined where size_t is
    // narrower.
    for (int i = 0; i < 8; ++i) header[2 + i] = static_cast<uint8_t>(static_cast<uint64_t>(n) >> (56 - 8 * i));
    len = 10;
  }
  auto h = co_await conn.Write(std::string_view(reinterpret_cast<const char*>(header.data()), len));
  if (h.err) co_return h.err;
  auto p = co_await conn.Write(payload);
  co_return p.err;
}

JsonStream::JsonStream(ResponseWriter& w, common::net::ConnPtr ws) : w_(w), ws_(std::move(ws)) {}

// Closes the WebSocket however the route ends; in plain mode there is nothing to close.
JsonStream::~JsonStream() {
  if (ws_) ws_->Close();
}

Task<std::unique_ptr<JsonStream>> JsonStream::Start(RouteRequest& r, ResponseWriter& w) {
  if (IsWebSocketRequest(r)) {
    auto conn = co_await WsUpgrade(r, w);
    if (!conn) co_return nullptr;
    co_return std::make_unique<JsonStream>(w, std::move(conn).value());
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  co_return std::make_unique<JsonStream>(w, nullptr);
}

Task<Error> JsonStream::Send(std::string_view json) {
  buf_.assign(json);
  buf_.push_back('\n');
  if (ws_) {
    // Renewed for each message, so the limit covers one send and not the life of the stream.
    ws_->SetWriteDeadline(common::net::DeadlineAfter(kStreamWriteTimeout));
    co_return co_await WsWriteServerMessage(*ws_, kWsOpText, buf_);
  }
  if (Error err = w_.Write(buf_)) co_return err;
  co_return co_await w_.Flush();
}

}  // namespace ferrox::hub::route
