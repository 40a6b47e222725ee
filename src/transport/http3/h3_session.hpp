// HTTP/3 on one QUIC connection, client or server side: nghttp3 parses and frames, this layer moves
// its bytes over the connection's streams. Everything that touches nghttp3 runs on the QUIC
// connection's strand: one task writes what nghttp3 wants sent into the streams' send queues, one
// task per stream writes that queue into the stream and one reads the stream into nghttp3, and each
// request (client) or handler (server) is a task of its own.
//
// Every request is an exchange: a connection whose reads take the response body (client) or the
// request body (server) and whose writes send the other body, with back-pressure both ways. A
// CONNECT or extended CONNECT exchange is the tunnel itself once answered with 2xx. With HTTP/3
// datagrams negotiated, each exchange also sends and receives the datagrams of its stream (the
// quarter stream id is added and taken off here); without them the layer leaves the QUIC
// connection's datagrams alone, for a protocol that speaks them raw.
//
// It is the HTTP layer's third road and keeps that layer's namespace (component::http); it lives
// among the transports because it stands on the QUIC connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/net/conn.hpp"
#include "component/http/h3_head.hpp"
#include "component/http/message.hpp"
#include "component/http/server.hpp"
#include "context/context.hpp"
#include "transport/quic/endpoint.hpp"

namespace ferrox::component::http {

// The ALPN of HTTP/3.
inline constexpr std::string_view kAlpnH3 = "h3";

// HTTP/3 application error codes this layer uses.
inline constexpr uint64_t kH3NoError = 0x100;
inline constexpr uint64_t kH3InternalError = 0x102;
inline constexpr uint64_t kH3RequestRejected = 0x10b;
inline constexpr uint64_t kH3RequestCancelled = 0x10c;
inline constexpr uint64_t kH3MessageError = 0x10e;

// One SETTINGS parameter.
struct H3Setting {
  uint64_t id = 0;
  uint64_t value = 0;
  bool operator==(const H3Setting&) const = default;
};

struct H3Options {
  // Offer HTTP/3 datagrams (the QUIC connection must have DATAGRAM frames negotiated).
  bool datagrams = false;
  // Server: accept extended CONNECT (:protocol).
  bool connect_protocol = false;
  // The largest field section taken (names, values and 32 bytes per field); larger is refused.
  size_t max_header_bytes = 64 * 1024;
  // Datagrams held per exchange for a reader that lags; more are dropped.
  size_t datagram_queue = 256;
  // Parameters added to our SETTINGS beside the ones this layer sends itself (an extension's).
  std::vector<H3Setting> extra_settings;
};

// What the peer's SETTINGS allowed.
struct H3PeerSettings {
  bool datagrams = false;
  bool connect_protocol = false;
  // The parameters this layer does not act on itself, in the order sent.
  std::vector<H3Setting> others;
};

namespace detail {
class H3Session;
struct H3StreamState;
}  // namespace detail

// One request stream. Reads, writes and the datagram calls may come from any executor; one reader
// task and one writer task.
class H3Exchange final : public common::net::Conn {
 public:
  H3Exchange(std::shared_ptr<detail::H3Session> session, std::shared_ptr<detail::H3StreamState> state,
             std::shared_ptr<void> keep);
  ~H3Exchange() override;

  // The body received.
  Task<IoResult> Read(std::span<std::byte> buf) override;
  // The body sent; returns once the bytes are queued below the stream's mark.
  Task<IoResult> Write(std::span<const std::byte> data) override;
  using Conn::Write;
  // Ends the body sent.
  Error CloseWrite() override;
  // Ends the exchange: the stream is reset in any direction not yet ended.
  Error Close() override;
  common::net::Addr LocalAddr() const override;
  common::net::Addr RemoteAddr() const override;
  // Deadlines are not offered by the exchange itself: wrap it in a DeadlineConn.
  Error SetReadDeadline(common::net::Deadline) override { return {}; }
  Error SetWriteDeadline(common::net::Deadline) override { return {}; }
  Executor GetExecutor() const override;

  // Client: waits for the final response head (informational answers are skipped).
  Task<Result<Response>> ResponseHead();
  // Server: sends the response head (its body is ignored; the body follows through Write). Once.
  Task<Error> Respond(const Response& head);
  // Waits until the exchange is over: both sides ended, reset, or the connection went.
  Task<void> Gone();
  // Server: the :protocol of an extended CONNECT ("" otherwise).
  const std::string& Protocol() const;
  // The SETTINGS of the other side (waits for them, or for the connection's end).
  Task<Result<H3PeerSettings>> PeerSettings();

  // HTTP/3 datagrams of this stream (both sides must have offered them).
  Task<Error> SendDatagram(std::span<const std::byte> payload);
  Task<Result<std::vector<std::byte>>> ReceiveDatagram();
  // The largest payload SendDatagram takes now (0: none).
  size_t MaxDatagramSize() const;

  int64_t StreamId() const;
  // Abandons the stream both ways with `code`.
  void Reset(uint64_t code = kH3RequestCancelled);

 private:
  std::shared_ptr<detail::H3Session> session_;
  std::shared_ptr<detail::H3StreamState> s_;
  std::shared_ptr<void> keep_;
};
using H3ExchangePtr = std::shared_ptr<H3Exchange>;

// Carried by an error of H3Client::Open when no request stream could be opened (nothing was sent).
struct H3NoRequestStream {};

// The client side of one HTTP/3 connection. Dropping the last handle closes the QUIC connection
// (exchanges hold one).
class H3Client : public std::enable_shared_from_this<H3Client> {
 public:
  // Starts HTTP/3 on a connection whose handshake agreed on "h3".
  static std::shared_ptr<H3Client> Start(transport::quic::ConnectionPtr conn, H3Options options = {});
  ~H3Client();

  // Sends a request head and returns its exchange at once: the request body is what is written to
  // it (CloseWrite ends it), ResponseHead waits for the answer. `protocol` makes a CONNECT an
  // extended CONNECT (it waits for the server's SETTINGS and fails unless they allow it); a plain
  // CONNECT sends `authority` alone. Any executor.
  Task<Result<H3ExchangePtr>> Open(Request head, std::string scheme, std::string authority, std::string path,
                                   std::string protocol = {});
  // A whole request and response. `ctx` ending resets the stream and fails with its error; a body
  // over `max_body_bytes` (0: no limit) fails the request.
  Task<Result<Response>> RoundTrip(context::ContextPtr ctx, Request request, std::string scheme,
                                   std::string authority, std::string path, size_t max_body_bytes = 0);
  // A bidirectional QUIC stream beside HTTP/3 on the same connection, for a protocol that frames
  // it itself.
  Task<Result<common::net::ConnPtr>> OpenRawStream();
  // Waits for the server's SETTINGS (or the connection's end).
  Task<Result<H3PeerSettings>> PeerSettings();

  // True while new requests may go on this connection (not closed, no GOAWAY received).
  bool Usable() const;
  // Exchanges open.
  size_t Active() const;
  const transport::quic::ConnectionPtr& Quic() const { return quic_; }
  // Closes the QUIC connection; every exchange fails. Any thread.
  void Close();

  struct Private {};
  H3Client(Private, transport::quic::ConnectionPtr conn, std::shared_ptr<detail::H3Session> session);

 private:
  transport::quic::ConnectionPtr quic_;
  std::shared_ptr<detail::H3Session> session_;
};
using H3ClientPtr = std::shared_ptr<H3Client>;

// A request served as a stream: the handler starts when the head arrives, reads the request body
// from the exchange, answers with Respond and writes the response body (CloseWrite ends it). When
// the handler returns, an unanswered exchange is answered 500 and the exchange is closed.
using H3StreamHandler = std::function<Task<void>(Request head, H3ExchangePtr exchange)>;

struct H3ServerOptions {
  H3Options h3;
  // Whole requests (body read up to max_body_bytes, else 413), answered with the response returned.
  Handler handler;
  size_t max_body_bytes = 1024 * 1024;
  // Requests that go to `stream_handler` instead: every CONNECT and extended CONNECT, and those
  // `stream_route` accepts.
  std::function<bool(const Request&)> stream_route;
  H3StreamHandler stream_handler;
  // Sees the first bytes of each new bidirectional stream the client opens (its first varint
  // whole, or all the stream held if it ended sooner); returning true takes the stream away from
  // HTTP/3 and hands it to `claimed` with those bytes still unread.
  std::function<bool(std::span<const std::byte> first)> claim;
  std::function<Task<void>(common::net::ConnPtr stream)> claimed;
};

// Serves HTTP/3 on one QUIC connection until it ends (the calling task waits).
Task<void> ServeH3(transport::quic::ConnectionPtr conn, H3ServerOptions options);
// Accepts from `server` until accepting fails (the server was closed), each connection served in
// a task of its own; returns that failure.
Task<Error> AcceptH3(transport::quic::ServerPtr server, H3ServerOptions options);
// The same, for callers that do not ask why it ended.
Task<void> ServeH3(transport::quic::ServerPtr server, H3ServerOptions options);

}  // namespace ferrox::component::http
