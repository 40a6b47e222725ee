#include "transport/http3/h3_session.hpp"

#include <nghttp3/nghttp3.h>

#include <cstring>
#include <deque>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/buffered_conn.hpp"
#include "common/runtime/runtime.hpp"
#include "transport/quic/stream.hpp"
#include "transport/quic/varint.hpp"

namespace ferrox::common::http {
namespace detail {

using transport::quic::Stream;

namespace {

// Bytes queued per stream and direction before the producer waits.
constexpr size_t kH3Mark = 256 * 1024;
constexpr size_t kH3ReadChunk = 64 * 1024;

// A wake-up for every task waiting on it; waiters check their condition again after each wake.
class H3Event {
 public:
  explicit H3Event(const Executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  Task<void> Wait() { co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable)); }
  void Notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

std::span<const std::byte> AsBytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Reads the peer's SETTINGS off the start of one of its unidirectional streams: 0 while more bytes
// are needed, 1 when `out` is filled, -1 when the stream is not the control stream. (nghttp3 checks
// the frame itself; its settings callback does not report every setting.)
constexpr uint64_t kSettingQpackCapacity = 0x01;
constexpr uint64_t kSettingMaxFieldSection = 0x06;
constexpr uint64_t kSettingQpackBlocked = 0x07;
constexpr uint64_t kSettingConnectProtocol = 0x08;
constexpr uint64_t kSettingDatagram = 0x33;

int ParseH3Settings(std::span<const std::byte> p, H3PeerSettings& out) {
  using transport::quic::TakeVarint;
  auto type = TakeVarint(p);
  if (!type) return 0;
  if (*type != 0) return -1;
  auto frame = TakeVarint(p);
  if (!frame) return 0;
  if (*frame != 4) return -1;
  auto len = TakeVarint(p);
  if (!len) return 0;
  if (p.size() < *len) return 0;
  auto body = p.first(static_cast<size_t>(*len));
  while (!body.empty()) {
    auto id = TakeVarint(body);
    auto value = TakeVarint(body);
    if (!id || !value) return -1;
    switch (*id) {
      case kSettingDatagram: out.datagrams = *value == 1; break;
      case kSettingConnectProtocol: out.connect_protocol = *value == 1; break;
      case kSettingQpackCapacity:
      case kSettingMaxFieldSection:
      case kSettingQpackBlocked: break;
      default: out.others.push_back({*id, *value});
    }
  }
  return 1;
}

// Adds `extra` to the SETTINGS frame at the start of our control stream's bytes (nghttp3 has no
// way to send parameters it does not know). Gives false while `wire` does not yet hold the whole
// frame; the bytes after the frame are kept.
bool AddH3Settings(std::vector<std::byte>& wire, const std::vector<H3Setting>& extra) {
  using transport::quic::PutVarint;
  using transport::quic::TakeVarint;
  std::span<const std::byte> p(wire);
  auto type = TakeVarint(p);
  auto frame = type ? TakeVarint(p) : std::nullopt;
  auto len = frame ? TakeVarint(p) : std::nullopt;
  if (!len || p.size() < *len) return false;
  std::vector<std::byte> body(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(*len));
  for (const auto& s : extra) {
    PutVarint(body, s.id);
    PutVarint(body, s.value);
  }
  std::vector<std::byte> out;
  PutVarint(out, *type);
  PutVarint(out, *frame);
  PutVarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  out.insert(out.end(), p.begin() + static_cast<std::ptrdiff_t>(*len), p.end());
  wire = std::move(out);
  return true;
}

Error H3StreamError(uint64_t code) { return Error::Format("http3: stream reset (code {:#x})", code); }

}  // namespace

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
  Task<void> WriteLoop();
  Task<void> AcceptLoop();
  Task<void> DatagramLoop();
  Task<void> StreamWriter(std::shared_ptr<H3StreamState> st);
  Task<void> StreamReader(std::shared_ptr<H3StreamState> st, std::vector<std::byte> already);
  Task<void> ClaimOrServe(std::shared_ptr<Stream> stream);
  Task<void> RunHandler(std::shared_ptr<H3StreamState> st);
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

const nghttp3_callbacks& H3Session::Callbacks() {
  static const nghttp3_callbacks cbs = [] {
    nghttp3_callbacks c{};
    c.acked_stream_data = [](nghttp3_conn*, int64_t id, uint64_t n, void* user, void*) {
      Self(user)->OnAcked(id, n);
      return 0;
    };
    c.stream_close = [](nghttp3_conn*, int64_t id, uint64_t code, void* user, void*) {
      Self(user)->OnStreamClose(id, code);
      return 0;
    };
    c.recv_data = [](nghttp3_conn*, int64_t id, const uint8_t* data, size_t n, void* user, void*) {
      Self(user)->OnData(id, data, n);
      return 0;
    };
    c.begin_headers = [](nghttp3_conn*, int64_t id, void* user, void*) {
      if (auto* st = Self(user)->Find(id)) {
        st->fields.clear();
        st->field_bytes = 0;
      }
      return 0;
    };
    c.recv_header = [](nghttp3_conn*, int64_t id, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t,
                       void* user, void*) {
      Self(user)->OnHeader(id, name, value);
      return 0;
    };
    c.end_headers = [](nghttp3_conn*, int64_t id, int, void* user, void*) {
      Self(user)->OnEndHeaders(id);
      return 0;
    };
    c.end_stream = [](nghttp3_conn*, int64_t id, void* user, void*) {
      Self(user)->OnEndStream(id);
      return 0;
    };
    c.stop_sending = [](nghttp3_conn*, int64_t id, uint64_t code, void* user, void*) {
      Self(user)->OnStopSending(id, code);
      return 0;
    };
    c.reset_stream = [](nghttp3_conn*, int64_t id, uint64_t code, void* user, void*) {
      Self(user)->OnResetStream(id, code);
      return 0;
    };
    c.shutdown = [](nghttp3_conn*, int64_t, void* user) {
      Self(user)->OnShutdown();
      return 0;
    };
    return c;
  }();
  return cbs;
}

Task<Error> H3Session::Setup() {
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.max_field_section_size = options_.max_header_bytes;
  settings.qpack_max_dtable_capacity = 4096;
  settings.qpack_blocked_streams = 100;
  settings.h3_datagram = options_.datagrams ? 1 : 0;
  settings.enable_connect_protocol = server_ && options_.connect_protocol ? 1 : 0;
  const int rv = server_ ? nghttp3_conn_server_new(&h3_, &Callbacks(), &settings, nullptr, this)
                         : nghttp3_conn_client_new(&h3_, &Callbacks(), &settings, nullptr, this);
  if (rv != 0) co_return Error::Format("http3: {}", nghttp3_strerror(rv));
  if (server_) nghttp3_conn_set_max_client_streams_bidi(h3_, 1u << 20);
  int64_t ids[3];
  for (int64_t& id : ids) {
    auto s = co_await quic_->OpenStream(true);
    if (!s) co_return Error::Wrap("http3: opening a control stream", s.error());
    auto stream = std::static_pointer_cast<Stream>(*s);
    id = stream->StreamId();
    auto st = Register(id, stream, false);
    runtime::Spawn(strand_, StreamWriter(st), "http3 control");
  }
  if (int e = nghttp3_conn_bind_control_stream(h3_, ids[0]); e != 0) co_return Error::New(nghttp3_strerror(e));
  control_id_ = ids[0];
  control_head_sent_ = options_.extra_settings.empty();
  if (int e = nghttp3_conn_bind_qpack_streams(h3_, ids[1], ids[2]); e != 0) co_return Error::New(nghttp3_strerror(e));
  co_return Error{};
}

void H3Session::StartLoops() {
  ready_ = true;
  wake_settings_.Notify();
  runtime::Spawn(strand_, WriteLoop(), "http3 writer");
  runtime::Spawn(strand_, AcceptLoop(), "http3 streams");
  if (options_.datagrams) runtime::Spawn(strand_, DatagramLoop(), "http3 datagrams");
  Signal();
}

Task<void> H3Session::Run() {
  auto self = shared_from_this();
  while (!closed_) co_await wake_settings_.Wait();
}

std::shared_ptr<H3StreamState> H3Session::Register(int64_t id, std::shared_ptr<Stream> stream, bool request) {
  auto st = std::make_shared<H3StreamState>(strand_);
  st->id = id;
  st->quic = std::move(stream);
  st->request = request;
  streams_[id] = st;
  if (request) ++active_;
  return st;
}

void H3Session::Fail(const Error& why, uint64_t code) {
  if (closed_) return;
  closed_ = true;
  for (auto& [id, st] : streams_) {
    if (!st->err) st->err = why;
    st->NotifyAll();
  }
  quic_->Close(code, why.Message());
  wake_write_.Notify();
  wake_settings_.Notify();
}

void H3Session::MaybeClose(H3StreamState& st) {
  if (st.closed || !st.read_done || !st.write_done || closed_) return;
  // nghttp3 reports the close through OnStreamClose.
  nghttp3_conn_close_stream(h3_, st.id, kH3NoError);
}

void H3Session::OnStreamClose(int64_t id, uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto st = it->second;
  streams_.erase(it);
  if (st->request && active_ > 0) --active_;
  st->closed = true;
  if (!st->err && code != kH3NoError) st->err = H3StreamError(code);
  if (!st->head_done && !st->err) st->err = Error::New("http3: stream closed before a head arrived");
  st->NotifyAll();
}

void H3Session::OnAcked(int64_t id, uint64_t n) {
  auto* st = Find(id);
  if (!st) return;
  st->out_bytes -= std::min<uint64_t>(n, st->out_bytes);
  st->out_front_acked += n;
  while (!st->out.empty() && st->out_front_acked >= st->out.front().size()) {
    st->out_front_acked -= st->out.front().size();
    st->out.pop_front();
    if (st->out_handed > 0) --st->out_handed;
  }
  st->wake_out.Notify();
}

void H3Session::OnData(int64_t id, const uint8_t* data, size_t n) {
  auto* st = Find(id);
  if (!st || n == 0) return;
  auto* b = reinterpret_cast<const std::byte*>(data);
  st->in.emplace_back(b, b + n);
  st->in_bytes += n;
  st->wake_in.Notify();
}

void H3Session::OnHeader(int64_t id, nghttp3_rcbuf* name, nghttp3_rcbuf* value) {
  auto* st = Find(id);
  if (!st || st->head_too_large) return;
  auto n = nghttp3_rcbuf_get_buf(name);
  auto v = nghttp3_rcbuf_get_buf(value);
  st->field_bytes += n.len + v.len + 32;
  if (st->field_bytes > options_.max_header_bytes) {
    st->head_too_large = true;
    st->fields.clear();
    return;
  }
  st->fields.emplace_back(std::string(reinterpret_cast<const char*>(n.base), n.len),
                          std::string(reinterpret_cast<const char*>(v.base), v.len));
}

void H3Session::OnEndHeaders(int64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto st = it->second;
  if (server_) {
    if (st->head_done) return;
    st->head_done = true;
    if (st->head_too_large) {
      st->head_error = Error::New("http3: request head too large");
    } else if (auto head = RequestFromH3(st->fields)) {
      st->request_head = std::move(*head);
    } else {
      st->head_error = head.error();
    }
    st->fields.clear();
    runtime::Spawn(strand_, RunHandler(st), "http3 handler");
    return;
  }
  if (st->head_done) return;  // trailers are not taken
  if (st->head_too_large) {
    st->err = Error::New("http3: response head too large");
  } else if (auto resp = ResponseFromH3(st->fields)) {
    if (resp->status < 200) {
      st->fields.clear();
      st->field_bytes = 0;
      return;  // an informational answer: the final one follows
    }
    st->response = std::move(*resp);
  } else {
    st->err = resp.error();
  }
  st->fields.clear();
  st->head_done = true;
  if (st->err) st->quic->Reset(kH3MessageError);
  st->wake_head.Notify();
  st->wake_in.Notify();
}

void H3Session::OnEndStream(int64_t id) {
  if (auto* st = Find(id)) {
    st->in_end = true;
    st->wake_in.Notify();
  }
}

void H3Session::OnStopSending(int64_t id, uint64_t code) {
  if (auto* st = Find(id)) st->quic->StopSending(code);
}

void H3Session::OnResetStream(int64_t id, uint64_t code) {
  if (auto* st = Find(id)) {
    st->quic->ResetWrite(code);
    st->write_done = true;
  }
}

void H3Session::OnSettings(const H3PeerSettings& s) {
  if (settings_got_) return;
  peer_ = s;
  settings_got_ = true;
  wake_settings_.Notify();
}

nghttp3_ssize H3Session::ReadBody(int64_t id, nghttp3_vec* vec, size_t veccnt, uint32_t* flags) {
  auto* st = Find(id);
  if (!st) return NGHTTP3_ERR_CALLBACK_FAILURE;
  size_t k = 0;
  while (k < veccnt && st->out_handed < st->out.size()) {
    auto& chunk = st->out[st->out_handed++];
    vec[k].base = reinterpret_cast<uint8_t*>(chunk.data());
    vec[k].len = chunk.size();
    ++k;
  }
  if (st->out_end && st->out_handed == st->out.size()) {
    *flags |= NGHTTP3_DATA_FLAG_EOF;
    return static_cast<nghttp3_ssize>(k);
  }
  if (k == 0) return NGHTTP3_ERR_WOULDBLOCK;
  return static_cast<nghttp3_ssize>(k);
}

namespace {
nghttp3_ssize H3ReadBody(nghttp3_conn*, int64_t id, nghttp3_vec* vec, size_t veccnt, uint32_t* flags, void* user,
                         void*) {
  return H3Session::Self(user)->ReadBody(id, vec, veccnt, flags);
}
constexpr nghttp3_data_reader kH3BodyReader{H3ReadBody};

// The name-value array nghttp3 takes, pointing into `fields`.
std::vector<nghttp3_nv> H3Nva(const H3FieldList& fields) {
  std::vector<nghttp3_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [name, value] : fields) {
    nva.push_back({reinterpret_cast<const uint8_t*>(name.data()), reinterpret_cast<const uint8_t*>(value.data()),
                   name.size(), value.size(), NGHTTP3_NV_FLAG_NONE});
  }
  return nva;
}
}  // namespace

Task<void> H3Session::WriteLoop() {
  auto self = shared_from_this();
  int turns = 0;
  size_t empty = 0;
  while (!closed_) {
    int64_t id = -1;
    int fin = 0;
    nghttp3_vec vec[16];
    const nghttp3_ssize n = nghttp3_conn_writev_stream(h3_, &id, &fin, vec, std::size(vec));
    if (n < 0) {
      Fail(Error::Format("http3: {}", nghttp3_strerror(static_cast<int>(n))),
           nghttp3_err_infer_quic_app_error_code(static_cast<int>(n)));
      co_return;
    }
    if (id < 0) {
      // "Nothing" may only mean that the first stream in nghttp3's queue had nothing after all (a
      // body resumed without new bytes, now taken off the queue) while others still wait: ask
      // again until every stream could have had its turn, or an answer to a request on a busy
      // connection never leaves.
      if (++empty <= streams_.size()) continue;
      empty = 0;
      co_await wake_write_.Wait();
      continue;
    }
    empty = 0;
    const size_t total = nghttp3_vec_len(vec, static_cast<size_t>(n));
    if (auto* st = Find(id)) {
      std::vector<std::byte> chunk;
      chunk.reserve(total);
      for (nghttp3_ssize i = 0; i < n; ++i) {
        auto* b = reinterpret_cast<const std::byte*>(vec[i].base);
        chunk.insert(chunk.end(), b, b + vec[i].len);
      }
      if (id == control_id_ && !control_head_sent_) {
        control_head_.insert(control_head_.end(), chunk.begin(), chunk.end());
        chunk.clear();
        if (AddH3Settings(control_head_, options_.extra_settings)) {
          chunk = std::move(control_head_);
          control_head_sent_ = true;
        }
      }
      if (!chunk.empty()) st->wire.push_back(std::move(chunk));
      st->wire_bytes += total;
      if (fin) st->wire_fin = true;
      st->wake_wire.Notify();
      if (st->wire_bytes > kH3Mark && !fin) {
        nghttp3_conn_block_stream(h3_, id);
        st->wire_blocked = true;
      }
    }
    // The QUIC stream holds its own copy until the peer acknowledges it: nghttp3 may let go now.
    int rv = nghttp3_conn_add_write_offset(h3_, id, total);
    if (rv == 0) rv = nghttp3_conn_add_ack_offset(h3_, id, total);
    if (rv != 0) {
      Fail(Error::Format("http3: {}", nghttp3_strerror(rv)), nghttp3_err_infer_quic_app_error_code(rv));
      co_return;
    }
    if (++turns % 64 == 0) co_await asio::post(strand_, asio::use_awaitable);
  }
}

Task<void> H3Session::StreamWriter(std::shared_ptr<H3StreamState> st) {
  auto self = shared_from_this();
  for (;;) {
    while (!st->wire.empty()) {
      auto chunk = std::move(st->wire.front());
      st->wire.pop_front();
      auto r = co_await st->quic->Write(chunk);
      st->wire_bytes -= std::min(st->wire_bytes, chunk.size());
      if (r.err) {
        st->write_done = true;
        if (!st->request && !closed_) Fail(Error::Wrap("http3: control stream", r.err), kH3InternalError);
        if (!st->err) st->err = r.err;
        st->NotifyAll();
        co_return;
      }
      if (st->wire_blocked && st->wire_bytes <= kH3Mark / 2 && !closed_ && !st->closed) {
        st->wire_blocked = false;
        nghttp3_conn_unblock_stream(h3_, st->id);
        Signal();
      }
    }
    if (st->wire_fin) {
      st->quic->CloseWrite();
      st->write_done = true;
      MaybeClose(*st);
      co_return;
    }
    if (closed_ || st->closed || st->write_done) co_return;
    co_await st->wake_wire.Wait();
  }
}

bool H3Session::Feed(H3StreamState& st, std::span<const std::byte> data, bool fin) {
  if (closed_) return false;
  const nghttp3_ssize rv =
      nghttp3_conn_read_stream(h3_, st.id, reinterpret_cast<const uint8_t*>(data.data()), data.size(), fin ? 1 : 0);
  if (rv < 0) {
    Fail(Error::Format("http3: {}", nghttp3_strerror(static_cast<int>(rv))),
         nghttp3_err_infer_quic_app_error_code(static_cast<int>(rv)));
    return false;
  }
  Signal();
  return true;
}

Task<void> H3Session::StreamReader(std::shared_ptr<H3StreamState> st, std::vector<std::byte> already) {
  auto self = shared_from_this();
  if (!already.empty() && !Feed(*st, already, false)) co_return;
  std::vector<std::byte> buf(kH3ReadChunk);
  // The start of a peer's unidirectional stream, until its SETTINGS are read (or it is another).
  std::vector<std::byte> prefix;
  bool watch_settings = !st->request;
  for (;;) {
    // A reader that lags holds the stream's flow control closed.
    while (st->in_bytes > kH3Mark && !st->err && !st->closed && !closed_) co_await st->wake_pump.Wait();
    if (closed_ || st->closed) co_return;
    auto r = co_await st->quic->Read(buf);
    if (closed_) co_return;
    if (r.n > 0 && !Feed(*st, std::span(buf.data(), r.n), false)) co_return;
    if (watch_settings && r.n > 0) {
      prefix.insert(prefix.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
      H3PeerSettings peer;
      const int got = ParseH3Settings(prefix, peer);
      if (got == 1) OnSettings(peer);
      if (got != 0 || prefix.size() > 16 * 1024) {
        watch_settings = false;
        prefix = {};
      }
    }
    if (!r.err) continue;
    st->read_done = true;
    if (r.err.IsEOF()) {
      if (!Feed(*st, {}, true)) co_return;
      MaybeClose(*st);
      co_return;
    }
    if (!st->request) {
      Fail(Error::Wrap("http3: control stream", r.err), kH3InternalError);
      co_return;
    }
    if (st->stop_reading) {
      // Our own STOP_SENDING: the response may still be on its way out.
      if (!st->closed) nghttp3_conn_shutdown_stream_read(h3_, st->id);
      st->NotifyAll();
      MaybeClose(*st);
      co_return;
    }
    if (!st->err) st->err = r.err;
    if (!st->write_done) {
      st->quic->ResetWrite(kH3RequestCancelled);
      st->write_done = true;
    }
    if (!st->closed) nghttp3_conn_close_stream(h3_, st->id, kH3RequestCancelled);
    st->NotifyAll();
    Signal();
    co_return;
  }
}

Task<void> H3Session::AcceptLoop() {
  auto self = shared_from_this();
  for (;;) {
    auto s = co_await quic_->AcceptStream();
    if (!s) {
      Fail(quic_->CloseError() ? quic_->CloseError() : s.error(), kH3NoError);
      co_return;
    }
    auto stream = std::static_pointer_cast<Stream>(*s);
    const int64_t id = stream->StreamId();
    if (id & 2) {  // unidirectional: control, QPACK, or one nghttp3 refuses
      auto st = Register(id, stream, false);
      st->write_done = true;
      runtime::Spawn(strand_, StreamReader(st, {}), "http3 peer stream");
    } else if (!server_) {
      stream->Reset(0x103);  // H3_STREAM_CREATION_ERROR: servers open no bidirectional streams
    } else {
      runtime::Spawn(strand_, ClaimOrServe(stream), "http3 request");
    }
  }
}

Task<void> H3Session::ClaimOrServe(std::shared_ptr<Stream> stream) {
  auto self = shared_from_this();
  std::vector<std::byte> first;
  if (serve_.claim) {
    std::byte buf[8];
    size_t want = 1;
    while (first.size() < want) {
      auto r = co_await stream->Read(std::span(buf, want - first.size()));
      first.insert(first.end(), buf, buf + r.n);
      if (!first.empty()) want = transport::quic::VarintSizeOf(first[0]);
      if (r.err) break;
    }
    if (!first.empty() && serve_.claim(first)) {
      if (serve_.claimed) {
        co_await serve_.claimed(net::NewCachedConn(stream, std::move(first)));
      } else {
        stream->Close();
      }
      co_return;
    }
  }
  if (closed_) co_return;
  auto st = Register(stream->StreamId(), stream, true);
  runtime::Spawn(strand_, StreamWriter(st), "http3 request writer");
  co_await StreamReader(st, std::move(first));
}

Task<Result<H3ExchangePtr>> H3Session::Open(Request head, std::string scheme, std::string authority,
                                            std::string path, std::string protocol, std::shared_ptr<void> keep) {
  auto self = shared_from_this();
  if (!protocol.empty()) {
    auto settings = co_await PeerSettings();
    if (!settings) co_return settings.error();
    if (!settings->connect_protocol) co_return Error::New("http3: the server does not accept extended CONNECT");
  }
  const auto no_stream = [](Error e) { return e.WithPayload(H3NoRequestStream{}); };
  if (!usable()) co_return no_stream(Error::New("http3: connection is closing"));
  auto s = co_await quic_->OpenStream();
  if (!s) co_return no_stream(s.error());
  if (!usable()) co_return no_stream(Error::New("http3: connection is closing"));
  auto stream = std::static_pointer_cast<Stream>(*s);
  auto st = Register(stream->StreamId(), stream, true);
  const H3FieldList fields = RequestToH3(head, scheme, authority, path, protocol);
  const auto nva = H3Nva(fields);
  if (int rv = nghttp3_conn_submit_request(h3_, st->id, nva.data(), nva.size(), &kH3BodyReader, nullptr); rv != 0) {
    streams_.erase(st->id);
    --active_;
    stream->Reset(kH3InternalError);
    co_return Error::Format("http3: {}", nghttp3_strerror(rv));
  }
  runtime::Spawn(strand_, StreamWriter(st), "http3 request writer");
  runtime::Spawn(strand_, StreamReader(st, {}), "http3 response reader");
  Signal();
  co_return std::make_shared<H3Exchange>(self, st, std::move(keep));
}

Task<Result<H3PeerSettings>> H3Session::PeerSettings() {
  auto self = shared_from_this();
  while (!settings_got_ && !closed_) co_await wake_settings_.Wait();
  if (!settings_got_) {
    // The connection's own cause tells the caller why (a peer that refused us, an idle end).
    if (Error why = quic_->CloseError()) co_return why;
    co_return Error::New("http3: connection closed before the peer's settings");
  }
  co_return peer_;
}

Task<void> H3Session::DatagramLoop() {
  auto self = shared_from_this();
  for (;;) {
    auto d = co_await quic_->ReceiveDatagram();
    if (!d) co_return;
    std::span<const std::byte> p(*d);
    auto quarter = transport::quic::TakeVarint(p);
    if (!quarter || *quarter > transport::quic::kMaxVarint / 4) continue;
    auto* st = Find(static_cast<int64_t>(*quarter * 4));
    if (!st || !st->request || st->dgrams.size() >= options_.datagram_queue) continue;
    st->dgrams.emplace_back(p.begin(), p.end());
    st->wake_dgram.Notify();
  }
}

Task<void> H3Session::RunHandler(std::shared_ptr<H3StreamState> st) {
  auto self = shared_from_this();
  auto ex = std::make_shared<H3Exchange>(self, st, nullptr);
  if (st->head_error) {
    if (st->head_too_large) {
      co_await ex->Respond(TextResponse(431, "request head too large\n"));
      ex->CloseWrite();
    } else {
      ex->Reset(kH3MessageError);
    }
    co_return;
  }
  Request req = std::move(st->request_head.request);
  req.remote_addr = quic_->RemoteAddr();
  req.local_addr = quic_->LocalAddr();
  const bool as_stream = req.method == "CONNECT" || (serve_.stream_route && serve_.stream_route(req));
  if (as_stream) {
    if (serve_.stream_handler) {
      co_await serve_.stream_handler(std::move(req), ex);
    }
    if (!st->responded) co_await ex->Respond(TextResponse(serve_.stream_handler ? 500 : 501, "not served\n"));
    ex->CloseWrite();
    StopReading(*st);
    co_return;
  }
  std::string body;
  std::vector<std::byte> buf(kH3ReadChunk);
  bool too_large = false;
  for (;;) {
    auto r = co_await ex->Read(buf);
    if (!too_large) body.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (serve_.max_body_bytes && body.size() > serve_.max_body_bytes) too_large = true;
    if (r.err) {
      if (!r.err.IsEOF()) {
        ex->Close();
        co_return;
      }
      break;
    }
    if (too_large) break;
  }
  Response resp;
  if (too_large) {
    resp = TextResponse(413, "request body too large\n");
  } else if (serve_.handler) {
    req.body = std::move(body);
    resp = co_await serve_.handler(std::move(req));
  } else {
    resp = TextResponse(404, "not found\n");
  }
  if (!(co_await ex->Respond(resp)) && !resp.body.empty()) co_await ex->Write(AsBytes(resp.body));
  ex->CloseWrite();
  StopReading(*st);
}

void H3Session::StopReading(H3StreamState& st) {
  if (st.in_end || st.read_done || st.stop_reading || st.closed) return;
  st.stop_reading = true;
  st.quic->StopSending(kH3NoError);
}

}  // namespace detail

using detail::H3Nva;
using detail::H3Session;
using detail::H3StreamError;
using detail::H3StreamState;
using detail::kH3Mark;
using detail::kH3ReadChunk;

namespace {
// Runs `fn` on the session's strand and returns its result to the caller.
template <typename Fn>
auto OnStrand(const std::shared_ptr<H3Session>& s, Fn fn) -> decltype(fn()) {
  co_return co_await asio::co_spawn(s->strand(), std::move(fn), asio::use_awaitable);
}
}  // namespace

// ----- H3Exchange -----

H3Exchange::H3Exchange(std::shared_ptr<H3Session> session, std::shared_ptr<H3StreamState> state,
                       std::shared_ptr<void> keep)
    : session_(std::move(session)), s_(std::move(state)), keep_(std::move(keep)) {}

H3Exchange::~H3Exchange() { Close(); }

Task<IoResult> H3Exchange::Read(std::span<std::byte> buf) {
  co_return co_await OnStrand(session_, [s = session_, st = s_, buf]() -> Task<IoResult> {
    if (buf.empty()) co_return IoResult{};
    for (;;) {
      if (!st->in.empty()) {
        size_t n = 0;
        while (n < buf.size() && !st->in.empty()) {
          auto& front = st->in.front();
          const size_t take = std::min(buf.size() - n, front.size() - st->in_off);
          std::memcpy(buf.data() + n, front.data() + st->in_off, take);
          n += take;
          st->in_off += take;
          if (st->in_off == front.size()) {
            st->in.pop_front();
            st->in_off = 0;
          }
        }
        st->in_bytes -= n;
        st->wake_pump.Notify();
        co_return IoResult{n, {}};
      }
      if (st->in_end) co_return IoResult{0, Error::EOF_()};
      if (st->err) co_return IoResult{0, st->err};
      if (st->closed || s->closed()) co_return IoResult{0, Error::EOF_()};
      co_await st->wake_in.Wait();
    }
  });
}

Task<IoResult> H3Exchange::Write(std::span<const std::byte> data) {
  co_return co_await OnStrand(session_, [s = session_, st = s_, data]() -> Task<IoResult> {
    size_t done = 0;
    while (done < data.size()) {
      if (st->err) co_return IoResult{done, st->err};
      if (st->out_end || st->closed || st->write_done || s->closed()) co_return IoResult{done, Error::Closed()};
      if (st->out_bytes > kH3Mark) {
        co_await st->wake_out.Wait();
        continue;
      }
      const size_t n = std::min(data.size() - done, kH3ReadChunk);
      st->out.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(done),
                           data.begin() + static_cast<std::ptrdiff_t>(done + n));
      st->out_bytes += n;
      done += n;
      nghttp3_conn_resume_stream(s->h3(), st->id);
      s->Signal();
    }
    co_return IoResult{done, {}};
  });
}

Error H3Exchange::CloseWrite() {
  asio::dispatch(session_->strand(), [s = session_, st = s_] {
    if (st->out_end) return;
    st->out_end = true;
    if (!st->closed && !s->closed()) nghttp3_conn_resume_stream(s->h3(), st->id);
    s->Signal();
  });
  return {};
}

Error H3Exchange::Close() {
  asio::dispatch(session_->strand(), [s = session_, st = s_] {
    if (st->closed || s->closed()) return;
    if (!st->err) st->err = Error::Closed();
    if (!st->out_end) {
      // A body cut short: the peer must not take it for a whole one.
      st->out_end = true;
      nghttp3_conn_shutdown_stream_write(s->h3(), st->id);
      st->quic->ResetWrite(kH3RequestCancelled);
      st->write_done = true;
    }
    s->StopReading(*st);
    st->NotifyAll();
    s->MaybeClose(*st);
  });
  return {};
}

net::Addr H3Exchange::LocalAddr() const { return session_->quic()->LocalAddr(); }
net::Addr H3Exchange::RemoteAddr() const { return session_->quic()->RemoteAddr(); }
Executor H3Exchange::GetExecutor() const { return session_->strand(); }
int64_t H3Exchange::StreamId() const { return s_->id; }
const std::string& H3Exchange::Protocol() const { return s_->request_head.protocol; }

Task<Result<Response>> H3Exchange::ResponseHead() {
  co_return co_await OnStrand(session_, [s = session_, st = s_]() -> Task<Result<Response>> {
    while (!st->head_done && !st->err && !st->closed && !s->closed()) co_await st->wake_head.Wait();
    if (st->err) co_return st->err;
    if (!st->head_done) co_return Error::New("http3: stream ended before a response");
    Response head = st->response;
    co_return head;
  });
}

Task<void> H3Exchange::Gone() {
  co_await OnStrand(session_, [s = session_, st = s_]() -> Task<void> {
    while (!st->closed && !st->err && !s->closed()) co_await st->wake_gone.Wait();
  });
}

Task<Error> H3Exchange::Respond(const Response& head) {
  H3FieldList fields = ResponseToH3(head);
  co_return co_await OnStrand(session_, [s = session_, st = s_, fields = std::move(fields)]() -> Task<Error> {
    if (st->responded) co_return Error::New("http3: response already sent");
    if (st->closed || s->closed()) co_return st->err ? st->err : Error::Closed();
    const auto nva = H3Nva(fields);
    st->responded = true;
    if (int rv = nghttp3_conn_submit_response(s->h3(), st->id, nva.data(), nva.size(), &detail::kH3BodyReader);
        rv != 0) {
      co_return Error::Format("http3: {}", nghttp3_strerror(rv));
    }
    s->Signal();
    co_return Error{};
  });
}

Task<Error> H3Exchange::SendDatagram(std::span<const std::byte> payload) {
  if (!session_->options().datagrams) co_return Error::New("http3: datagrams are not enabled");
  std::vector<std::byte> d;
  d.reserve(payload.size() + 8);
  transport::quic::PutVarint(d, static_cast<uint64_t>(s_->id) / 4);
  d.insert(d.end(), payload.begin(), payload.end());
  co_return co_await session_->quic()->SendDatagram(d);
}

Task<Result<H3PeerSettings>> H3Exchange::PeerSettings() {
  co_return co_await OnStrand(session_, [s = session_]() -> Task<Result<H3PeerSettings>> {
    co_return co_await s->PeerSettings();
  });
}

Task<Result<std::vector<std::byte>>> H3Exchange::ReceiveDatagram() {
  if (!session_->options().datagrams) co_return Error::New("http3: datagrams are not enabled");
  co_return co_await OnStrand(session_, [s = session_, st = s_]() -> Task<Result<std::vector<std::byte>>> {
    while (st->dgrams.empty() && !st->closed && !st->err && !s->closed()) co_await st->wake_dgram.Wait();
    if (st->dgrams.empty()) co_return st->err ? st->err : Error::Closed();
    auto d = std::move(st->dgrams.front());
    st->dgrams.pop_front();
    co_return d;
  });
}

size_t H3Exchange::MaxDatagramSize() const {
  const size_t max = session_->quic()->MaxDatagramSize();
  const size_t prefix = transport::quic::VarintSize(static_cast<uint64_t>(s_->id) / 4);
  return max > prefix ? max - prefix : 0;
}

void H3Exchange::Reset(uint64_t code) {
  asio::dispatch(session_->strand(), [s = session_, st = s_, code] {
    if (st->closed || s->closed()) return;
    if (!st->err) st->err = H3StreamError(code);
    st->out_end = true;
    st->write_done = true;
    st->quic->Reset(code);
    st->NotifyAll();
    // With the response already read whole, nothing else will release the stream.
    s->MaybeClose(*st);
  });
}

// ----- H3Client -----

H3Client::H3Client(Private, transport::quic::ConnectionPtr conn, std::shared_ptr<H3Session> session)
    : quic_(std::move(conn)), session_(std::move(session)) {}

H3Client::~H3Client() { Close(); }

std::shared_ptr<H3Client> H3Client::Start(transport::quic::ConnectionPtr conn, H3Options options) {
  auto session = std::make_shared<H3Session>(conn, false, options);
  auto client = std::make_shared<H3Client>(Private{}, conn, session);
  runtime::Spawn(
      session->strand(),
      [](std::shared_ptr<H3Session> s) -> Task<void> {
        if (Error err = co_await s->Setup()) {
          s->Fail(err, kH3InternalError);
          co_return;
        }
        s->StartLoops();
      }(session),
      "http3 client");
  return client;
}

Task<Result<H3ExchangePtr>> H3Client::Open(Request head, std::string scheme, std::string authority, std::string path,
                                           std::string protocol) {
  auto keep = shared_from_this();
  co_return co_await OnStrand(session_, [s = session_, head = std::move(head), scheme = std::move(scheme),
                                         authority = std::move(authority), path = std::move(path),
                                         protocol = std::move(protocol), keep]() mutable -> Task<Result<H3ExchangePtr>> {
    co_await s->Ready();
    if (s->closed()) co_return Error::New("http3: connection closed").WithPayload(H3NoRequestStream{});
    co_return co_await s->Open(std::move(head), std::move(scheme), std::move(authority), std::move(path),
                               std::move(protocol), keep);
  });
}

Task<Result<Response>> H3Client::RoundTrip(context::ContextPtr ctx, Request request, std::string scheme,
                                           std::string authority, std::string path, size_t max_body_bytes) {
  if (ctx->IsDone()) co_return ctx->Err();
  std::string body = std::move(request.body);
  auto ex = co_await Open(std::move(request), std::move(scheme), std::move(authority), std::move(path));
  if (!ex) co_return ex.error();
  std::weak_ptr<H3Exchange> weak = *ex;
  auto stop = context::AfterFunc(ctx, [weak] {
    if (auto e = weak.lock()) e->Reset(kH3RequestCancelled);
  });
  struct StopOnExit {
    context::StopFunc& f;
    ~StopOnExit() { f(); }
  } guard{stop};
  if (!body.empty()) {
    if (auto w = co_await (*ex)->Write(std::as_bytes(std::span(body.data(), body.size()))); w.err) {
      co_return ctx->IsDone() ? ctx->Err() : w.err;
    }
  }
  (*ex)->CloseWrite();
  auto head = co_await (*ex)->ResponseHead();
  if (!head) co_return ctx->IsDone() ? ctx->Err() : head.error();
  Response resp = std::move(*head);
  std::vector<std::byte> buf(kH3ReadChunk);
  for (;;) {
    auto r = co_await (*ex)->Read(buf);
    resp.body.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (max_body_bytes && resp.body.size() > max_body_bytes) {
      (*ex)->Close();
      co_return Error::New("http3: response body too large");
    }
    if (r.err) {
      if (r.err.IsEOF()) break;
      co_return ctx->IsDone() ? ctx->Err() : r.err;
    }
  }
  (*ex)->Close();
  co_return resp;
}

Task<Result<net::ConnPtr>> H3Client::OpenRawStream() { co_return co_await quic_->OpenStream(); }

Task<Result<H3PeerSettings>> H3Client::PeerSettings() {
  co_return co_await OnStrand(session_, [s = session_]() -> Task<Result<H3PeerSettings>> {
    co_return co_await s->PeerSettings();
  });
}

bool H3Client::Usable() const { return session_->usable() && !quic_->Closed(); }
size_t H3Client::Active() const { return session_->active(); }

void H3Client::Close() {
  asio::dispatch(session_->strand(), [s = session_] { s->Fail(Error::Closed(), kH3NoError); });
}

// ----- server -----

Task<void> ServeH3(transport::quic::ConnectionPtr conn, H3ServerOptions options) {
  auto session = std::make_shared<H3Session>(conn, true, options.h3);
  session->set_server_options(std::move(options));
  co_await asio::co_spawn(
      session->strand(),
      [session]() -> Task<void> {
        if (Error err = co_await session->Setup()) {
          session->Fail(err, kH3InternalError);
          co_return;
        }
        session->StartLoops();
        co_await session->Run();
      },
      asio::use_awaitable);
}

Task<void> ServeH3(transport::quic::ServerPtr server, H3ServerOptions options) {
  for (;;) {
    auto c = co_await server->Accept();
    if (!c) co_return;
    runtime::Spawn((*c)->GetExecutor(), ServeH3(*c, options), "http3 connection");
  }
}

}  // namespace ferrox::common::http
