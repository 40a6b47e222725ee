// One HTTP/2 connection, client or server side: nghttp2 parses and frames, this class moves its
// bytes over a Conn. Everything that touches the nghttp2 session runs on the session's strand: one
// task reads and feeds nghttp2, one task writes what nghttp2 wants sent (woken by whoever gave it
// something to send), and each request (client) or handler (server) is a task of its own.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>

#include "common/buf/buffer.hpp"
#include "common/net/conn.hpp"
#include "component/http/message.hpp"
#include "component/http/server.hpp"
#include "context/context.hpp"

typedef struct nghttp2_session nghttp2_session;

namespace ferrox::component::http::detail {

// The bytes an HTTP/2 client sends first.
inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct H2Stream;
class H2Session;
class H2Channel;

// The channel of a client request as a connection whose first read waits for the answer head
// (any status) and fails with the request's error.
common::net::ConnPtr ReadAfterAnswer(std::shared_ptr<H2Channel> channel);

// The body of one HTTP/2 stream as a connection: reads take the received body (the window opens as
// the bytes are read, so a slow reader slows the sender), writes queue the body to send and return
// once the queue is below its mark. Addresses and the executor are the HTTP/2 connection's.
class H2Channel final : public common::net::Conn {
 public:
  struct State;
  H2Channel(std::shared_ptr<H2Session> session, Executor ex);
  ~H2Channel() override;

  Task<IoResult> Read(std::span<std::byte> buf) override;
  Task<IoResult> Write(std::span<const std::byte> data) override;
  using Conn::Write;
  Task<Error> WriteBuffer(common::buf::Buffer& buffer) override;
  // Ends the body sent (with the trailers set by then).
  Error CloseWrite() override;
  Error Close() override;
  common::net::Addr LocalAddr() const override;
  common::net::Addr RemoteAddr() const override;
  // Deadlines are not offered by the channel itself: wrap it in a DeadlineConn.
  Error SetReadDeadline(common::net::Deadline) override { return {}; }
  Error SetWriteDeadline(common::net::Deadline) override { return {}; }
  Executor GetExecutor() const override { return ex_; }

  // Client: waits for the response head (status and fields, no body).
  Task<Result<Response>> ResponseHead();
  void SetTrailers(Fields trailers);
  // Waits until the stream has closed (both sides ended, reset, or the connection lost) or the
  // channel was closed.
  Task<void> Gone();

  // Session side (on its strand).
  State& state() { return *state_; }

 private:
  friend class H2Session;
  std::shared_ptr<H2Session> session_;
  Executor ex_;
  std::shared_ptr<State> state_;
  int32_t id_ = -1;
};

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  struct ClientLimits {
    size_t max_body_bytes = 0;  // 0: none
    // After this long without a frame from the server a PING probes the connection (zero: never);
    // a probe not answered within `ping_timeout` ends the session.
    Duration ping_interval{};
    Duration ping_timeout = std::chrono::seconds(15);
  };

  // Serves `conn` until it ends. The session's tasks run on a strand of the calling task's
  // executor (that executor itself when it is a strand): its streams' handlers and channels reach
  // the session from tasks of their own, and nghttp2 must never be entered by one of them while a
  // call of the session's is under way.
  // `already` holds bytes read from the connection before (the preface or part of it). `idle_close`:
  // after this long without an open stream the connection is ended with a GOAWAY (zero: never).
  static Task<void> Serve(common::net::ConnPtr conn, std::string already, const Handler& handler,
                          const ServerOptions& options, bool tls, Duration idle_close);
  // A cleartext HTTP/1.1 connection whose `request` (body read whole) asked to upgrade to h2c with
  // `settings` (the decoded HTTP2-Settings field). Null when those settings cannot be read (values
  // out of range end the session once it runs, as a SETTINGS frame with them would); else write the
  // 101 answer and then Run the session, which answers the request as stream 1.
  static std::shared_ptr<H2Session> Upgraded(common::net::ConnPtr conn, Executor ex, std::string_view settings,
                                             Request request, const Handler& handler, const ServerOptions& options);
  // Serves an upgraded connection until it ends (on a strand of `ex` of Upgraded), with the idle close of
  // ServerOptions::h2c_idle_timeout. `already`: bytes read past the request.
  Task<void> Run(std::string already);

  // A client session over `conn` (after its TLS handshake agreed on "h2"); its tasks run on a new
  // strand of the connection's executor.
  static std::shared_ptr<H2Session> Client(common::net::ConnPtr conn, ClientLimits limits, Duration write_timeout);
  // Sends `request` to `url` parts and waits for the whole response. `ctx` ending (cancel or
  // deadline) resets the stream and fails the request with ctx's error; the connection stays.
  // Any executor.
  Task<Result<Response>> RoundTrip(context::ContextPtr ctx, Request request, std::string scheme, std::string authority,
                                   std::string path);
  // A request whose bodies stream both ways: the request body is what is written to the returned
  // connection (CloseWrite ends it), the response body is what it reads. Returns once the request is
  // submitted; ResponseHead of the channel waits for the answer. Closing the channel resets the
  // stream when it has not ended. Any executor.
  Task<Result<std::shared_ptr<H2Channel>>> OpenStream(Request head, std::string scheme, std::string authority,
                                                      std::string path);
  // True while new requests may go on this connection.
  bool Usable() const { return !closed_.load(std::memory_order_acquire) && !goaway_.load(std::memory_order_acquire); }
  // Answers received to our keep-alive probes.
  uint64_t PingsAnswered() const { return pings_answered_.load(std::memory_order_acquire); }
  // Requests in flight.
  size_t Active() const { return active_.load(std::memory_order_acquire); }
  // Ends the connection: running requests fail at once, a GOAWAY is sent, and the connection is
  // closed when it has been written or after `grace` at the latest (then the connection below a TLS
  // layer is closed too, so a peer that takes nothing cannot hold it). Any thread.
  void Shutdown(Duration grace);

  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  struct Private {};
  H2Session(Private, common::net::ConnPtr conn, Executor strand, bool server);

  // For the nghttp2 callbacks.
  struct Callbacks;

 private:
  friend struct Callbacks;

  void Setup();
  // The session's tasks take `self`, which keeps the session from the task's creation: a task
  // spawned onto the strand may start after its spawner, and every other holder, let go.
  Task<void> ReadLoop(std::shared_ptr<H2Session> self, std::string already);
  Task<void> WriteLoop(std::shared_ptr<H2Session> self);
  // Client: probes a connection that has been quiet for the ping interval.
  Task<void> PingLoop(std::shared_ptr<H2Session> self);
  // Server: ends the connection once it has had no open stream for `idle_close_`.
  Task<void> IdleLoop(std::shared_ptr<H2Session> self);
  // Server: the last open stream has closed.
  void StreamsGone();
  // Server: a request's head (`head`) or its end (`ended`) has arrived: route it to a stream
  // handler, refuse it, or run the handler once it is whole.
  void StartRequest(int32_t id, const std::shared_ptr<H2Stream>& stream, bool head, bool ended);
  void StartUpgraded();
  Task<void> RunHandler(std::shared_ptr<H2Session> self, int32_t id, std::shared_ptr<H2Stream> stream);
  friend class H2Channel;
  Task<Result<std::shared_ptr<H2Channel>>> DoOpenStream(Request head, std::string scheme, std::string authority,
                                                        std::string path);
  Task<void> RunStreamHandler(std::shared_ptr<H2Session> self, int32_t id, std::shared_ptr<H2Stream> stream);
  // Channel requests from any thread, run on the strand.
  void ChannelConsumed(int32_t id, size_t n);
  void ChannelResume(int32_t id);
  void ChannelReset(int32_t id);
  Task<Result<Response>> DoRoundTrip(context::ContextPtr ctx, Request request, std::string scheme,
                                     std::string authority, std::string path);
  void SubmitResponse(int32_t id, H2Stream& stream, Response response);
  void Signal();
  // Sends GOAWAY: no new streams; the connection ends once the open ones are answered.
  void GoAway();
  void CloseNow(const Error& why);
  void FinishStream(H2Stream& stream, Error err);
  common::net::Deadline ReadDeadline() const;

  // One turn of the write loop, in wire order: the bytes nghttp2 frames itself (copied out, as they
  // hold only until its next call) and the DATA payloads of channels, taken from their queues in
  // whole chunks (see Callbacks::SendData) and written with the frames around them in one gathered
  // write.
  struct Piece {
    const std::byte* data;  // null: `len` bytes at `off` in framed_
    size_t off;
    size_t len;
  };
  void AddFramed(const void* data, size_t n);
  std::string framed_;
  std::vector<Piece> pieces_;
  std::vector<common::buf::Buffer> held_;
  std::vector<std::shared_ptr<H2Channel::State>> held_queues_;

  const common::net::ConnPtr conn_;
  const Executor strand_;
  const bool server_;
  nghttp2_session* session_ = nullptr;
  asio::steady_timer wake_;
  std::map<int32_t, std::shared_ptr<H2Stream>> streams_;

  // Server side.
  Handler handler_;
  ServerOptions options_;
  bool tls_ = false;
  bool first_read_ = true;
  std::shared_ptr<H2Stream> upgraded_;  // the request of an h2c upgrade, until Run starts it
  // The idle close: its limit (zero: none), and since when no stream has been open.
  Duration idle_close_{};
  std::chrono::steady_clock::time_point idle_since_{};
  asio::steady_timer idle_timer_;
  // Client side.
  ClientLimits limits_;
  Duration write_timeout_{};

  // Client keep-alive: when a frame last arrived, and the PING answers seen.
  std::chrono::steady_clock::time_point last_read_{};
  std::atomic<uint64_t> pings_answered_{0};
  asio::steady_timer ping_timer_;

  bool closing_ = false;  // GOAWAY sent by us: close once written
  bool read_done_ = false;
  std::atomic<bool> closed_{false};
  // Why CloseNow closed the session (on the strand): a stream asked for afterwards fails with it.
  Error close_why_;
  std::atomic<bool> goaway_{false};
  std::atomic<size_t> active_{0};
  size_t channels_ = 0;  // open streaming exchanges (no idle limit meanwhile)
};
using H2SessionPtr = std::shared_ptr<H2Session>;

}  // namespace ferrox::component::http::detail
