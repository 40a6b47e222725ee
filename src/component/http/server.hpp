// The HTTP server: HTTP/1.1 and HTTP/2 over any Listener or accepted Conn, cleartext or TLS.
//
// A cleartext connection that opens with the HTTP/2 preface speaks HTTP/2 (prior knowledge), one
// whose request asks for it may upgrade (ServerOptions::h2c_upgrade); a TLS connection speaks what
// ALPN agreed ("h2" or "http/1.1"). Each connection runs on a strand of its own; a handler runs on
// that strand (HTTP/2 streams of one connection run their handlers concurrently, interleaved at
// their co_awaits).
//
// Limits protect the server from its clients: the request head is bounded in size and must arrive
// within `header_timeout` of its first byte (of the connection, for the first request), an idle
// connection closes after `idle_timeout`, a body is bounded in size and in time, and a response
// must be taken within `write_timeout`.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/time.hpp"
#include "common/net/conn.hpp"
#include "component/http/message.hpp"
#include "component/http/tls.hpp"

namespace ferrox::component::http {

// Answers one request. Runs on the connection's strand; may co_await anything.
using Handler = std::function<Task<Response>(Request)>;

// A request that leaves HTTP (see ServerOptions::takeover): its head, the connection, and the
// bytes read past the head (the start of the tunnelled stream, or of a body).
struct Takeover {
  Request request;  // no body is read
  common::net::ConnPtr conn;
  std::vector<std::byte> rest;
};
// Owns the connection from then on (closing it is the callee's job).
using TakeoverHandler = std::function<Task<void>(Takeover)>;

// A connection a handler took over in the middle of a request (ResponseControl::Hijack).
struct HijackedConn {
  common::net::ConnPtr conn;
  std::vector<std::byte> rest;  // bytes read past the request head
};

// What a handler may do instead of returning a whole response, on HTTP/1.1 connections
// (Request::control). Used by the request's own task only, before the handler returns; the response
// the handler then returns is not sent.
class ResponseControl {
 public:
  virtual ~ResponseControl() = default;
  // Writes the head of `head` (its body is ignored) announcing a body of unknown length: chunked for
  // HTTP/1.1, ended by closing the connection for HTTP/1.0. Once; the connection closes after the
  // stream (it ends when the handler returns).
  virtual Task<Error> StartStream(const Response& head) = 0;
  // Writes `data` as one chunk of the stream, within the server's write timeout; nothing for empty
  // data.
  virtual Task<Error> WriteStream(std::string_view data) = 0;
  // Takes the connection over, its deadlines cleared: the server forgets it (closing the server does
  // not close it). Only before StartStream.
  virtual Result<HijackedConn> Hijack() = 0;
};

// A request served as a stream (ServerOptions::stream_route, stream_route_http1): the handler starts
// as soon as the request head arrives. Body() reads the request body as it comes and writes the
// response body as it goes, with back-pressure both ways; CloseWrite on it ends the response (with
// the trailers set by then). Any executor; one reader and one writer task.
//
// On HTTP/1.1 the head that Respond gives leaves with the first body bytes, with Flush, or when the
// handler returns; the body goes chunked and the connection closes after the exchange.
class StreamResponder {
 public:
  virtual ~StreamResponder() = default;
  // Sends the response head (its body is ignored); the body follows through Body(). Once.
  virtual Error Respond(const Response& head) = 0;
  // Trailer fields sent when the response body ends.
  virtual void SetTrailers(Fields trailers) = 0;
  virtual common::net::ConnPtr Body() = 0;
  // Waits until the exchange is over: the client reset or ended the stream's both sides, the
  // connection went, or Body() was closed.
  virtual Task<void> Gone() = 0;
  // Sends a response head that is still held back (HTTP/1.1), without waiting for body bytes.
  virtual Task<Error> Flush() { co_return Error{}; }
};
using StreamHandler = std::function<Task<void>(Request head, std::shared_ptr<StreamResponder> responder)>;

struct ServerOptions {
  // TLS for every connection, with ALPN "h2" (when `http2`) and "http/1.1" added. Null: cleartext.
  TlsConfigPtr tls;
  // Serve HTTP/2: by prior knowledge on cleartext connections, by ALPN on TLS ones.
  bool http2 = true;
  // The request head (HTTP/1.1 request line and fields; HTTP/2 decoded field block). A larger one
  // is answered 431 and the connection closed.
  size_t max_header_bytes = 16 * 1024;
  // The request body as it comes on the wire (HTTP/1.1 chunk framing included). A larger one is
  // answered 413 and the connection closed, unless `deliver_body_errors`.
  size_t max_body_bytes = 1024 * 1024;
  // Hand a request whose body passed the limit to the handler with Request::body_error set, and
  // close the connection after its response (for servers whose protocol words that refusal).
  bool deliver_body_errors = false;
  Duration header_timeout = std::chrono::seconds(10);
  Duration body_timeout = std::chrono::seconds(30);
  Duration idle_timeout = std::chrono::seconds(60);
  Duration write_timeout = std::chrono::seconds(30);
  // Connections served at once. One more arriving at the cap closes the connection that has idled
  // longest (waiting for its first or next request) to make room; with none idle it is closed.
  size_t max_connections = 1024;
  // HTTP/2 streams open at once on one connection.
  uint32_t max_concurrent_streams = 100;
  // HTTP/2 streams the client may reset: a burst of this many, refilled at `stream_reset_rate` a
  // second; one more ends the connection with a GOAWAY (rapid reset). The defaults are nghttp2's.
  uint64_t stream_reset_burst = 1000;
  uint64_t stream_reset_rate = 33;
  // HTTP/1.1 requests that leave HTTP: CONNECT, a request with an absolute-form target (a proxy
  // request) and a request with an Upgrade field. Null: they go to the handler like any other.
  TakeoverHandler takeover;
  // HTTP/2 requests whose head `stream_route` accepts go to `stream_handler` as streams (the handler
  // runs when the head arrives; its request has no body). When the handler returns, a response not
  // yet sent is answered 500 and the response body ends. Idle limits do not apply while such a
  // stream is open.
  std::function<bool(const Request&)> stream_route;
  StreamHandler stream_handler;
  // HTTP/1.1 requests whose head this accepts go to `stream_handler` too (requests that leave HTTP
  // go to `takeover` first). Null: none.
  std::function<bool(const Request&)> stream_route_http1;
  // Cleartext connections (with `http2`): an HTTP/1.1 request asking to upgrade to h2c is answered
  // 101 Switching Protocols and the connection goes on in HTTP/2, the request answered as its
  // stream 1 (RFC 7540 3.2). Such a request leaves HTTP/1.1 before `takeover` and the HTTP/1.1
  // stream route see it; its body is read whole first.
  bool h2c_upgrade = false;
  // HTTP/2 reached without ALPN (prior knowledge on a cleartext connection or inside a TLS layer
  // that agreed on no "h2", and the h2c upgrade): after this long without an open stream, counted
  // from the connection's start or its last stream's end, the connection gets a GOAWAY and closes.
  // Zero: only the limits above.
  Duration h2c_idle_timeout{};
  // HTTP/2: announce extended CONNECT (SETTINGS_ENABLE_CONNECT_PROTOCOL), so clients may send
  // CONNECT with a :protocol (Request::protocol); give such requests a stream_route.
  bool extended_connect = false;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  static std::shared_ptr<Server> New(Handler handler, ServerOptions options = {});
  ~Server();

  // Accepts from `listener` until it fails or is closed (Close closes it); each connection is
  // served in a task of its own. Returns after the listener ended; connections live on.
  // The task holds the server from its creation, so it may start after the caller let go.
  Task<void> Serve(common::net::ListenerPtr listener) { return AcceptLoop(shared_from_this(), std::move(listener)); }
  // Serves one accepted connection until it ends, on the calling task (give it a strand of its own
  // when connections share threads; Serve does). Closes the connection at the end unless a
  // takeover handler received it. `h2_by_alpn`: the caller's own TLS layer under `conn` agreed on
  // "h2" by ALPN (its HTTP/2 is not the prior-knowledge kind).
  Task<void> ServeConn(common::net::ConnPtr conn, bool h2_by_alpn = false) {
    return ServeOne(shared_from_this(), std::move(conn), h2_by_alpn);
  }
  // Closes the listeners and every connection being served. Safe from any thread.
  void Close();

  const ServerOptions& Options() const { return options_; }

  struct Private {};
  Server(Private, Handler handler, ServerOptions options);

 private:
  // `self` keeps the server alive for the whole task.
  Task<void> AcceptLoop(std::shared_ptr<Server> self, common::net::ListenerPtr listener);
  Task<void> ServeOne(std::shared_ptr<Server> self, common::net::ConnPtr conn, bool h2_by_alpn);
  bool Track(const common::net::ConnPtr& conn);
  void Untrack(const common::net::ConnPtr& conn);
  // Marks a tracked connection as waiting for a request (evictable) or busy with one.
  void SetIdle(const common::net::ConnPtr& conn, bool idle);

  const Handler handler_;
  const ServerOptions options_;
  const TlsConfigPtr tls_;

  std::mutex mu_;
  bool closed_ = false;
  // Each tracked connection with the order in which it began to idle (0 while busy).
  std::unordered_map<common::net::ConnPtr, uint64_t> conns_;
  uint64_t idle_seq_ = 0;
  std::vector<common::net::ListenerPtr> listeners_;
};
using ServerPtr = std::shared_ptr<Server>;

}  // namespace ferrox::component::http
