// The insides of one HTTP/3 session, shared by its source files: the state of each stream, the
// session that drives nghttp3 on the QUIC connection's strand, and what they both use.
#pragma once

#include <nghttp3/nghttp3.h>

#include <deque>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "transport/http3/h3_session.hpp"
#include "transport/quic/stream.hpp"

namespace ferrox::component::http::detail {

using transport::quic::Stream;

// Bytes queued per stream and direction before the producer waits.
inline constexpr size_t kH3Mark = 256 * 1024;
inline constexpr size_t kH3ReadChunk = 64 * 1024;

// A wake-up for every task waiting on it; waiters check their condition again after each wake.
class H3Event {
 public:
  explicit H3Event(const Executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  Task<void> Wait() { co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable)); }
  void Notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

inline std::span<const std::byte> AsBytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

inline Error H3StreamError(uint64_t code) { return Error::Format("http3: stream reset (code {:#x})", code); }

struct H3StreamState {
  explicit H3StreamState(const Executor& ex)
      : wake_wire(ex), wake_pump(ex), wake_in(ex), wake_out(ex), wake_head(ex), wake_dgram(ex), wake_gone(ex) {}

  int64_t id = -1;
  std::shared_ptr<Stream> quic;
  bool request = false;
  // What nghttp3 framed, on its way into the QUIC stream.
  std::deque<std::vector<std::byte>> wire;
  size_t wire_bytes = 0;
  bool wire_fin = false;
  bool wire_blocked = false;
  bool write_done = false;
  H3Event wake_wire;
  bool read_done = false;
  bool stop_reading = false;  // we asked the peer to stop sending
  H3Event wake_pump;
  // The body received.
  std::deque<std::vector<std::byte>> in;
  size_t in_off = 0;
  size_t in_bytes = 0;
  bool in_end = false;
  H3Event wake_in;
  // The body to send: chunks handed to nghttp3 stay until it reports them acknowledged.
  std::deque<std::vector<std::byte>> out;
  size_t out_handed = 0;  // chunks of `out` handed to nghttp3
  size_t out_front_acked = 0;
  size_t out_bytes = 0;
  bool out_end = false;
  H3Event wake_out;
  // The head received.
  H3FieldList fields;
  size_t field_bytes = 0;
  bool head_too_large = false;
  bool head_done = false;
  Response response;
  H3RequestHead request_head;
  Error head_error;
  H3Event wake_head;
  bool responded = false;
  // HTTP/3 datagrams of this stream.
  std::deque<std::vector<std::byte>> dgrams;
  H3Event wake_dgram;
  H3Event wake_gone;
  Error err;
  bool closed = false;

  void NotifyAll() {
    wake_wire.Notify();
    wake_pump.Notify();
    wake_in.Notify();
    wake_out.Notify();
    wake_head.Notify();
    wake_dgram.Notify();
    wake_gone.Notify();
  }
};

class H3Session : public std::enable_shared_from_this<H3Session> {
 public:
  H3Session(transport::quic::ConnectionPtr quic, bool server, H3Options options)
      : quic_(std::move(quic)), strand_(quic_->GetExecutor()), server_(server), options_(options),
        wake_write_(strand_), wake_settings_(strand_) {}
  ~H3Session() {
    if (h3_) nghttp3_conn_del(h3_);
  }

  const transport::quic::ConnectionPtr& quic() const { return quic_; }
  const Executor& strand() const { return strand_; }
  nghttp3_conn* h3() const { return h3_; }
  bool closed() const { return closed_; }
  bool usable() const { return !closed_ && !goaway_; }
  size_t active() const { return active_; }
  const H3Options& options() const { return options_; }
  void set_server_options(H3ServerOptions o) { serve_ = std::move(o); }

  // Creates the nghttp3 connection and opens our control and QPACK streams; on the strand.
  Task<Error> Setup();
  // The tasks that run for the connection's life; on the strand.
  void StartLoops();
  // Waits until the connection ends.
  Task<void> Run();

  Task<Result<H3ExchangePtr>> Open(Request head, std::string scheme, std::string authority, std::string path,
                                   std::string protocol, std::shared_ptr<void> keep);
  Task<Result<H3PeerSettings>> PeerSettings();

  // Wakes the writer (nghttp3 has something to send).
  void Signal() { wake_write_.Notify(); }
  // Ends the connection with an HTTP/3 error code.
  void Fail(const Error& why, uint64_t code);
  // Releases a stream's nghttp3 state once both directions are over.
  void MaybeClose(H3StreamState& st);
  // Waits until Setup has run (or the connection ended).
  Task<void> Ready() {
    while (!ready_ && !closed_) co_await wake_settings_.Wait();
  }

  H3StreamState* Find(int64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // nghttp3 callbacks.
  static const nghttp3_callbacks& Callbacks();
  static H3Session* Self(void* user) { return static_cast<H3Session*>(user); }
  void OnAcked(int64_t id, uint64_t n);
  void OnStreamClose(int64_t id, uint64_t code);
  void OnData(int64_t id, const uint8_t* data, size_t n);
  void OnHeader(int64_t id, nghttp3_rcbuf* name, nghttp3_rcbuf* value);
  void OnEndHeaders(int64_t id);
  void OnEndStream(int64_t id);
  void OnStopSending(int64_t id, uint64_t code);
  void OnResetStream(int64_t id, uint64_t code);
  void OnShutdown() { goaway_ = true; }
  void OnSettings(const H3PeerSettings& s);
  nghttp3_ssize ReadBody(int64_t id, nghttp3_vec* vec, size_t veccnt, uint32_t* flags);

 private:
  std::shared_ptr<H3StreamState> Register(int64_t id, std::shared_ptr<Stream> stream, bool request);
  // The session's tasks take `self`, which keeps the session from the task's creation, not only
  // from the moment the strand starts it.
  Task<void> WriteLoop(std::shared_ptr<H3Session> self);
  Task<void> AcceptLoop(std::shared_ptr<H3Session> self);
  Task<void> DatagramLoop(std::shared_ptr<H3Session> self);
  Task<void> StreamWriter(std::shared_ptr<H3Session> self, std::shared_ptr<H3StreamState> st);
  Task<void> StreamReader(std::shared_ptr<H3Session> self, std::shared_ptr<H3StreamState> st,
                          std::vector<std::byte> already);
  Task<void> ClaimOrServe(std::shared_ptr<H3Session> self, std::shared_ptr<Stream> stream);
  Task<void> RunHandler(std::shared_ptr<H3Session> self, std::shared_ptr<H3StreamState> st);
  bool Feed(H3StreamState& st, std::span<const std::byte> data, bool fin);

 public:
  // Asks the peer to stop sending the rest of a body nobody will read.
  void StopReading(H3StreamState& st);

 private:

  transport::quic::ConnectionPtr quic_;
  Executor strand_;
  bool server_;
  H3Options options_;
  H3ServerOptions serve_;
  nghttp3_conn* h3_ = nullptr;
  std::map<int64_t, std::shared_ptr<H3StreamState>> streams_;
  H3Event wake_write_;
  H3Event wake_settings_;
  bool settings_got_ = false;
  H3PeerSettings peer_;
  // Our control stream, and its first bytes held until the SETTINGS frame in them is whole.
  int64_t control_id_ = -1;
  std::vector<std::byte> control_head_;
  bool control_head_sent_ = false;
  bool closed_ = false;
  bool goaway_ = false;
  size_t active_ = 0;
  bool ready_ = false;
};

// The reader nghttp3 pulls every body we send through.
const nghttp3_data_reader& H3BodyReader();
// The name-value array nghttp3 takes, pointing into `fields`.
std::vector<nghttp3_nv> H3Nva(const H3FieldList& fields);

// Runs `fn` on the session's strand and returns its result to the caller.
template <typename Fn>
auto OnStrand(const std::shared_ptr<H3Session>& s, Fn fn) -> decltype(fn()) {
  co_return co_await asio::co_spawn(s->strand(), std::move(fn), asio::use_awaitable);
}

}  // namespace ferrox::component::http::detail
