/*
 * Runs one HTTP/2 connection, as server or client, on top of nghttp2. ReadLoop feeds received
 * bytes to nghttp2, whose callbacks fill the entries of streams_, start handlers and finish
 * waiting requests. Frames are only queued where they are submitted; Signal then wakes WriteLoop,
 * which sends them. Session and stream state has no lock, so it must be touched on the strand
 * alone; RoundTrip and Shutdown move there first. CloseNow is the common end: it closes the
 * connection and wakes whoever still waits.
 */
#include "common/http/h2_session.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/http/h2_internal.hpp"
#include "common/runtime/runtime.hpp"

namespace ferrox::common::http::detail {

namespace {
// Waits hand back their error code instead of throwing, because a cancelled timer is the normal
// wake-up here.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr size_t kReadChunk = 16 * 1024;

const Error& ErrForceClosed() {
  static const Error e = Error::Sentinel("http2: client connection force closed");
  return e;
}
const Error& ErrPingTimeout() {
  static const Error e = Error::Sentinel("http2: no answer to a ping; connection lost");
  return e;
}
const Error& ErrBodyTooLarge() {
  static const Error e = Error::Sentinel("http: response body too large");
  return e;
}

// Receive windows: per stream, and for the connection as a whole.
constexpr int32_t kStreamWindow = 1 << 20;
// 16 MiB against 1 MiB per stream: sixteen streams can fill their windows before the connection's
// window holds back the others.
constexpr int32_t kConnectionWindow = 16 << 20;

}  // namespace


// The functions nghttp2 calls from within mem_recv and mem_send, hence on the strand. `user` is
// the session pointer given to nghttp2 in Setup. Returning 0 lets the connection go on, so trouble
// with one stream is recorded in that stream and not returned.
struct H2Session::Callbacks {
  static H2Session& Self(void* user) { return *static_cast<H2Session*>(user); }

  static H2Stream* Find(H2Session& s, int32_t id) {
    auto it = s.streams_.find(id);
    return it == s.streams_.end() ? nullptr : it->second.get();
  }

  // Only the server creates entries here; a client's are added by DoRoundTrip. Request trailers
  // come with another category, so they do not replace the entry of a running request.
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Session& s = Self(user);
    if (s.server_ && frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto stream = std::make_shared<H2Stream>();
      stream->request.version = kHttp2;
      stream->request.tls = s.tls_;
      stream->request.remote_addr = s.conn_->RemoteAddr();
      stream->request.local_addr = s.conn_->LocalAddr();
      s.streams_[frame->hd.stream_id] = std::move(stream);
    }
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    H2Session& s = Self(user);
    H2Stream* stream = Find(s, frame->hd.stream_id);
    if (!stream) return 0;
    std::string_view key(reinterpret_cast<const char*>(name), namelen);
    std::string text(reinterpret_cast<const char*>(value), valuelen);
    if (!s.server_) {
      if (frame->headers.cat == NGHTTP2_HCAT_HEADERS && frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        return 0;  // trailers
      }
      if (key == ":status") {
        unsigned status = 0;
        // Built digit by digit: "204" gives 2, then 20, then 204.
        for (char c : text) status = status * 10 + static_cast<unsigned>(c - '0');
        stream->response.status = status;
      } else if (!key.starts_with(':')) {
        stream->response.headers.Add(std::string(key), std::move(text));
      }
      return 0;
    }
    // The size a field takes in the header list (RFC 9113 6.5.2).
    stream->header_bytes += namelen + valuelen + 32;
    // A field "a: b" counts 1 + 1 + 32 = 34 bytes. The sum only grows, so once it passes the limit
    // every later field is dropped too. Parsing goes on, and OnFrame answers 431 when the head is
    // complete.
    if (stream->header_bytes > s.options_.max_header_bytes) {
      stream->header_too_large = true;
      return 0;
    }
    Request& request = stream->request;
    if (key == ":method") {
      request.method = std::move(text);
    } else if (key == ":path") {
      request.target = std::move(text);
    } else if (key == ":authority") {
      request.authority = std::move(text);
    } else if (key == ":protocol") {
      request.protocol = std::move(text);
    } else if (!key.starts_with(':')) {
      request.headers.Add(std::string(key), std::move(text));
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* user) {
    H2Session& s = Self(user);
    H2Stream* stream = Find(s, id);
    if (stream && stream->channel) {
      // The window opens as the channel's reader takes the bytes.
      stream->channel->Change([&](H2Channel::State::Data& d) {
        d.in.emplace_back(reinterpret_cast<const char*>(data), len);
        d.in_bytes += len;
      });
      return 0;
    }
    // Without a channel the bytes are credited at once, before any check below. Data that is then
    // dropped would otherwise use up the connection window for all streams.
    nghttp2_session_consume(session, id, len);
    if (!stream) return 0;
    if (!s.server_) {
      if (stream->done) return 0;
      // A limit of 0 means none. FinishStream comes first and marks the stream done, so the close
      // that follows the reset cannot replace this error.
      if (s.limits_.max_body_bytes && stream->response.body.size() + len > s.limits_.max_body_bytes) {
        s.FinishStream(*stream, ErrBodyTooLarge());
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        return 0;
      }
      stream->response.body.append(reinterpret_cast<const char*>(data), len);
      return 0;
    }
    if (stream->body_too_large || stream->answered) return 0;
    if (stream->request.body.size() + len > s.options_.max_body_bytes) {
      // The rest of this body is dropped as it arrives (flow control still credits it).
      stream->body_too_large = true;
      stream->request.body.clear();
      // clear() keeps the capacity; this gives the memory back while the rest of the body is still
      // arriving.
      stream->request.body.shrink_to_fit();
      stream->request.body_error = Error::New("body limit exceeded");
      // With deliver_body_errors the handler still runs at the end of the stream and finds
      // body_error in its request. Otherwise the 413 goes out now, and `answered` keeps OnFrame
      // from starting the handler.
      if (!s.options_.deliver_body_errors) {
        s.SubmitResponse(id, *stream, TextResponse(413, "request body too large\n"));
        s.GoAway();
      }
      return 0;
    }
    stream->request.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  // Called once a frame is complete: after OnHeader for the fields of a HEADERS frame, after
  // OnDataChunk for the bytes of a DATA frame.
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Session& s = Self(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      s.goaway_.store(true, std::memory_order_release);
      return 0;
    }
    if (frame->hd.type == NGHTTP2_PING) {
      // nghttp2 answers the peer's probes itself; an answer to ours wakes the ping loop.
      if (frame->hd.flags & NGHTTP2_FLAG_ACK) {
        // The count must rise before the timer is cancelled, since PingLoop tells an answer from a
        // timeout by comparing counts.
        s.pings_answered_.fetch_add(1, std::memory_order_acq_rel);
        s.ping_timer_.cancel();
      }
      return 0;
    }
    bool ended = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                 (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
    auto it = s.streams_.find(frame->hd.stream_id);
    if (it == s.streams_.end()) return 0;
    H2Stream& stream = *it->second;
    if (stream.channel) {
      bool head = !s.server_ && frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_RESPONSE;
      // Head and end go into one change, so a response without a body shows its reader both
      // together.
      stream.channel->Change([&](H2Channel::State::Data& d) {
        if (head) {
          d.head_ready = true;
          d.head = stream.response;
          d.head.version = kHttp2;
        }
        if (ended) d.in_end = true;
      });
      return 0;
    }
    if (!s.server_) {
      if (ended) s.FinishStream(stream, {});
      return 0;
    }
    // The route is decided on the head alone, before any body arrives, so the handler can read
    // while the client still sends. Setting `answered` keeps this stream off the whole-body path
    // below, and channels_ stays raised until OnStreamClose.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST && !stream.header_too_large &&
        s.options_.stream_route && s.options_.stream_handler && s.options_.stream_route(stream.request)) {
      stream.answered = true;
      stream.channel = std::make_shared<H2Channel::State>(true);
      if (ended) stream.channel->Change([](H2Channel::State::Data& d) { d.in_end = true; });
      ++s.channels_;
      runtime::Spawn(s.strand_, s.RunStreamHandler(frame->hd.stream_id, it->second), "h2 stream handler");
      return 0;
    }
    if (frame->hd.type == NGHTTP2_HEADERS && stream.header_too_large && !stream.answered) {
      s.SubmitResponse(frame->hd.stream_id, stream, TextResponse(431, "request header fields too large\n"));
      s.GoAway();
      return 0;
    }
    // Ordinary requests reach their handler only when the whole body is in.
    if (ended && !stream.answered) {
      stream.answered = true;
      runtime::Spawn(s.strand_, s.RunHandler(frame->hd.stream_id, it->second), "h2 handler");
    }
    return 0;
  }

  // A channel whose input had not ended gets an error, unless it already has one. A client request
  // not yet done fails whatever the code, even 0, as its response is incomplete. Erasing drops
  // only the table's reference; coroutines that hold the stream keep it alive.
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    H2Session& s = Self(user);
    auto it = s.streams_.find(id);
    if (it == s.streams_.end()) return 0;
    if (it->second->channel) {
      --s.channels_;
      it->second->channel->Change([&](H2Channel::State::Data& d) {
        d.stream_closed = true;
        if (!d.in_end && !d.err) d.err = Error::Format("http2: stream error: stream ID {}; code {}", id, code);
      });
    }
    if (!s.server_ && !it->second->done) {
      s.FinishStream(*it->second, Error::Format("http2: stream error: stream ID {}; code {}", id, code));
    }
    s.streams_.erase(it);
    return 0;
  }

  // Supplies DATA frames from a channel's output. With nothing to send and no end set, it defers:
  // nghttp2 then leaves this stream's data alone until it is resumed. The failure code resets this
  // stream, not the connection.
  static ssize_t ReadChannel(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                             nghttp2_data_source*, void* user) {
    H2Stream* stream = Find(Self(user), id);
    if (!stream || !stream->channel) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    size_t n = 0;
    bool eof = false;
    std::optional<Fields> trailers;
    stream->channel->Change([&](H2Channel::State::Data& d) {
      // The offset saves moving the remaining bytes after each frame: 10 bytes taken 4 at a time
      // leave it at 4, then 8, and at 10 the buffer is cleared and the offset returns to 0. The
      // end counts only once the buffer is empty.
      n = std::min(length, d.out.size() - d.out_off);
      std::memcpy(buf, d.out.data() + d.out_off, n);
      d.out_off += n;
      if (d.out_off == d.out.size()) {
        d.out.clear();
        d.out_off = 0;
        eof = d.out_end;
        if (eof && d.has_trailers) trailers = d.trailers;
      }
    });
    if (n == 0 && !eof) return NGHTTP2_ERR_DEFERRED;
    if (eof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      // With trailers, END_STREAM belongs on their HEADERS frame and not on the last DATA frame.
      // If submitting them fails, the flag stays unset and the DATA frame ends the stream. Names
      // are lowercased because HTTP/2 requires it.
      if (trailers && !trailers->empty()) {
        HeaderList list;
        for (const auto& [name, value] : *trailers) list.Add(ToLowerASCII(name), value);
        auto nv = list.Build();
        if (nghttp2_submit_trailer(session, id, nv.data(), nv.size()) == 0) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      }
    }
    return static_cast<ssize_t>(n);
  }

  // Supplies a body that is already whole in memory, so it never defers. With `length` at 16384, a
  // body of 40000 bytes goes out as 16384, 16384 and 7232, the last one with EOF.
  static ssize_t ReadBody(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    H2Stream* stream = Find(Self(user), id);
    if (!stream) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    size_t n = std::min(length, stream->out_body.size() - stream->sent);
    std::memcpy(buf, stream->out_body.data() + stream->sent, n);
    stream->sent += n;
    if (stream->sent == stream->out_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

// The nghttp2 session does not exist yet: Setup creates it, after Serve or Client has stored the
// settings.
H2Session::H2Session(Private, net::ConnPtr conn, Executor strand, bool server)
    : conn_(std::move(conn)), strand_(std::move(strand)), server_(server), wake_(strand_), ping_timer_(strand_) {}

H2Session::~H2Session() {
  if (session_) nghttp2_session_del(session_);
}

// Needs server_ and, on a server, options_ to be set. The settings are only queued here; the first
// pass of WriteLoop sends them. nghttp2 copies the callbacks and options, so both are freed at the
// end.
void H2Session::Setup() {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Callbacks::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::OnDataChunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::OnFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::OnStreamClose);
  // Received bytes are acknowledged when taken: at once for whole bodies, as a channel's reader
  // reads them for streams.
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  nghttp2_option_set_no_auto_window_update(option, 1);
  if (server_) {
    nghttp2_session_server_new2(&session_, callbacks, this, option);
    // The header limit is not announced: a client that respects it would fail the request
    // locally, where a 431 tells it why.
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options_.max_concurrent_streams},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
                                         {NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1}};
    // nghttp2 refuses a :protocol field unless the setting was sent, so it goes out only when
    // someone serves such requests.
    const size_t n = options_.extended_connect ? std::size(settings) : std::size(settings) - 1;
    // Shortening the count leaves out the last entry, so ENABLE_CONNECT_PROTOCOL must stay last:
    // three entries go out with extended_connect, two without.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, n);
  } else {
    nghttp2_session_client_new2(&session_, callbacks, this, option);
    // Push is turned off because the client only tracks streams it opened itself.
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  }
  // Stream 0 stands for the connection, whose window the INITIAL_WINDOW_SIZE setting does not
  // change.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
}

// The caller's executor must run one handler at a time, since it serves as the strand. `already`
// holds bytes read from the connection beforehand. The write loop runs in the caller's coroutine,
// so this returns when the connection is over.
Task<void> H2Session::Serve(net::ConnPtr conn, std::string already, const Handler& handler,
                            const ServerOptions& options, bool tls) {
  auto ex = co_await asio::this_coro::executor;
  auto self = std::make_shared<H2Session>(Private{}, conn, ex, true);
  self->handler_ = handler;
  self->options_ = options;
  self->tls_ = tls;
  self->write_timeout_ = options.write_timeout;
  self->Setup();
  runtime::Spawn(ex, self->ReadLoop(std::move(already)), "h2 read loop");
  co_await self->WriteLoop();
}

std::shared_ptr<H2Session> H2Session::Client(net::ConnPtr conn, ClientLimits limits, Duration write_timeout) {
  Executor strand = runtime::MakeStrand(conn->GetExecutor());
  auto self = std::make_shared<H2Session>(Private{}, std::move(conn), strand, false);
  self->limits_ = limits;
  self->write_timeout_ = write_timeout;
  self->Setup();
  runtime::Spawn(strand, self->ReadLoop({}), "h2 read loop");
  runtime::Spawn(strand, self->WriteLoop(), "h2 write loop");
  // A ping interval of zero turns the probes off.
  if (limits.ping_interval > Duration::zero()) runtime::Spawn(strand, self->PingLoop(), "h2 ping loop");
  return self;
}

// Asked again before each read, so body_timeout and idle_timeout limit the silence between reads,
// not the length of a transfer.
net::Deadline H2Session::ReadDeadline() const {
  if (!server_) return net::kNoDeadline;  // the requests' own contexts bound a client's waits
  if (channels_ > 0) return net::kNoDeadline;  // a stream may rest as long as its owner likes
  if (first_read_) return net::DeadlineAfter(options_.header_timeout);
  return net::DeadlineAfter(streams_.empty() ? options_.idle_timeout : options_.body_timeout);
}

Task<void> H2Session::ReadLoop(std::string already) {
  auto self = shared_from_this();
  if (!already.empty()) {
    // These bytes precede anything still in the socket and must be parsed first.
    ssize_t n = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(already.data()), already.size());
    if (n < 0) {
      CloseNow(Error::Format("http2: {}", nghttp2_strerror(static_cast<int>(n))));
      co_return;
    }
    Signal();
  }
  std::vector<uint8_t> buf(kReadChunk);
  while (!closed_.load(std::memory_order_acquire)) {
    conn_->SetReadDeadline(ReadDeadline());
    auto r = co_await conn_->Read(std::as_writable_bytes(std::span(buf)));
    // CloseNow may have run during the read; nothing more may then be fed to the session.
    if (closed_.load(std::memory_order_acquire)) break;
    // Bytes are handled before the error, as one read can bring both.
    if (r.n > 0) {
      first_read_ = false;
      last_read_ = std::chrono::steady_clock::now();
      ssize_t n = nghttp2_session_mem_recv(session_, buf.data(), r.n);
      if (n < 0) {
        CloseNow(Error::Format("http2: {}", nghttp2_strerror(static_cast<int>(n))));
        break;
      }
      Signal();
    }
    if (r.err) {
      // On a server this does not close at once: WriteLoop first sends what is queued, then sees
      // read_done_ and stops.
      read_done_ = true;
      // Streams still waiting for a response cannot get one.
      if (!server_) CloseNow(r.err.IsEOF() ? ErrConnectionClosed() : r.err);
      Signal();
      break;
    }
  }
}

Task<void> H2Session::WriteLoop() {
  auto self = shared_from_this();
  std::string out;
  Error failure;
  while (!closed_.load(std::memory_order_acquire)) {
    out.clear();
    for (;;) {
      // nghttp2's pointer is good only until the next call, so the pieces are copied together and
      // leave in a single Write.
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        failure = Error::Format("http2: {}", nghttp2_strerror(static_cast<int>(n)));
        break;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (failure) break;
    if (!out.empty()) {
      conn_->SetWriteDeadline(net::DeadlineAfter(write_timeout_));
      auto r = co_await conn_->Write(out);
      if (r.err) {
        failure = r.err;
        break;
      }
      // Frames may have been queued during the Write, when no wait was pending for Signal to
      // cancel. Looking again before sleeping keeps them from being stuck.
      continue;
    }
    bool finished = !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_);
    // Reached only with nothing left to send, so a queued GOAWAY or final response goes out before
    // the loop ends.
    if (closing_ || read_done_ || finished) break;
    // Only a cancel ends this wait. No suspension lies between the empty mem_send and the wait, so
    // no Signal on the strand is lost.
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(kAwait);
  }
  CloseNow(failure ? failure : ErrConnectionClosed());
}

void H2Session::Signal() { wake_.cancel(); }

// Pings only after a silent interval. With 30 s and the last bytes at 12 s, the ping is due at 42
// s; bytes arriving at 40 s move it to 70 s, and the loop, waking at 42 s, sleeps again.
Task<void> H2Session::PingLoop() {
  auto self = shared_from_this();
  using Clock = std::chrono::steady_clock;
  const auto interval = std::chrono::duration_cast<Clock::duration>(limits_.ping_interval);
  last_read_ = Clock::now();
  while (!closed_.load(std::memory_order_acquire)) {
    auto due = last_read_ + interval;
    if (Clock::now() < due) {
      ping_timer_.expires_at(due);
      co_await ping_timer_.async_wait(kAwait);
      continue;
    }
    // Taken before the ping is queued, so that its answer is sure to change the count.
    const uint64_t answered = PingsAnswered();
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
    Signal();
    ping_timer_.expires_after(std::chrono::duration_cast<Clock::duration>(limits_.ping_timeout));
    co_await ping_timer_.async_wait(kAwait);
    if (closed_.load(std::memory_order_acquire)) break;
    if (PingsAnswered() == answered) {
      CloseNow(ErrPingTimeout());
      break;
    }
  }
}

// Open streams may still finish. Shutdown calls this before it sets closing_, because afterwards
// the call does nothing.
void H2Session::GoAway() {
  if (closing_) return;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  goaway_.store(true, std::memory_order_release);
  Signal();
}

void H2Session::CloseNow(const Error& why) {
  // The first caller's reason wins; later calls do nothing.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  conn_->Close();
  if (auto below = conn_->NetConn()) below->Close();
  // Entries are not erased here, and cancelled waits resume later, so the loop's iterator stays
  // valid.
  for (auto& [id, stream] : streams_) {
    if (stream->channel) {
      stream->channel->Change([&](H2Channel::State::Data& d) {
        d.stream_closed = true;
        if (!d.in_end && !d.err) d.err = why;
      });
    }
    FinishStream(*stream, why);
  }
  wake_.cancel();
  ping_timer_.cancel();
}

// Ends a client request once: the first result stays, and active_ drops by one for the one
// DoRoundTrip added. On a server it does nothing.
void H2Session::FinishStream(H2Stream& stream, Error err) {
  if (server_ || stream.done) return;
  stream.done = true;
  stream.err = std::move(err);
  active_.fetch_sub(1, std::memory_order_acq_rel);
  if (stream.wake) stream.wake->cancel();
}

void H2Session::SubmitResponse(int32_t id, H2Stream& stream, Response response) {
  stream.answered = true;
  HeaderList headers;
  headers.Add(":status", std::to_string(response.status));
  for (const auto& [name, value] : response.headers) {
    std::string lower = ToLowerASCII(name);
    if (!ConnectionSpecific(lower)) headers.Add(std::move(lower), value);
  }
  headers.Add("content-length", std::to_string(response.body.size()));
  // An answer to HEAD keeps the content-length of the body it leaves out. The length is taken
  // above, before the body is moved.
  if (stream.request.method != "HEAD") stream.out_body = std::move(response.body);
  auto nv = headers.Build();
  nghttp2_data_provider provider{};
  provider.read_callback = Callbacks::ReadBody;
  // With no provider, the HEADERS frame itself ends the stream.
  nghttp2_submit_response(session_, id, nv.data(), nv.size(), stream.out_body.empty() ? nullptr : &provider);
  Signal();
}

Task<void> H2Session::RunHandler(int32_t id, std::shared_ptr<H2Stream> stream) {
  auto self = shared_from_this();
  if (stream->body_too_large && !options_.deliver_body_errors) co_return;
  if (stream->channel) co_return;
  // The handler was given the body error and answers it; the connection is then wound down.
  bool refuse_after = stream->body_too_large;
  Response response = co_await handler_(stream->request);
  // The stream may have been reset, or the connection lost, while the handler ran.
  if (closed_.load(std::memory_order_acquire) || streams_.find(id) == streams_.end()) co_return;
  SubmitResponse(id, *stream, std::move(response));
  if (refuse_after) GoAway();
}

void H2Session::Shutdown(Duration grace) {
  auto self = shared_from_this();
  // The lambda takes the session and grace as parameters, not captures: those are kept in the
  // coroutine frame, while the lambda object is gone when Shutdown returns.
  auto drain = [](std::shared_ptr<H2Session> self, Duration grace) -> Task<void> {
    if (self->closed_.load(std::memory_order_acquire)) co_return;
    for (auto& [id, stream] : self->streams_) self->FinishStream(*stream, ErrForceClosed());
    self->GoAway();
    self->closing_ = true;
    self->Signal();
    // The grace period bounds the final writes; if the writer has closed the session by then,
    // CloseNow does nothing.
    asio::steady_timer timer(self->strand_, std::chrono::duration_cast<asio::steady_timer::duration>(grace));
    co_await timer.async_wait(kAwait);
    self->CloseNow(ErrForceClosed());
  };
  runtime::Spawn(strand_, drain(self, grace), "h2 shutdown");
}

Task<Result<Response>> H2Session::RoundTrip(context::ContextPtr ctx, Request request, std::string scheme,
                                             std::string authority, std::string path) {
  co_return co_await asio::co_spawn(strand_,
                                    DoRoundTrip(std::move(ctx), std::move(request), std::move(scheme),
                                                std::move(authority), std::move(path)),
                                    asio::use_awaitable);
}

Task<Result<Response>> H2Session::DoRoundTrip(context::ContextPtr ctx, Request request, std::string scheme,
                                               std::string authority, std::string path) {
  auto self = shared_from_this();
  if (!Usable()) co_return ErrConnectionClosed();
  HeaderList headers = RequestHeaders(request, std::move(scheme), std::move(authority), std::move(path));
  // An empty POST or PUT states a length of 0; an empty GET states none.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    headers.Add("content-length", std::to_string(request.body.size()));
  }
  auto stream = std::make_shared<H2Stream>();
  stream->out_body = std::move(request.body);
  stream->request.method = request.method;
  // Never expires by itself; FinishStream cancels it to wake the request.
  stream->wake = std::make_unique<asio::steady_timer>(strand_, asio::steady_timer::time_point::max());
  auto nv = headers.Build();
  nghttp2_data_provider provider{};
  provider.read_callback = Callbacks::ReadBody;
  int32_t id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(),
                                      stream->out_body.empty() ? nullptr : &provider, nullptr);
  if (id < 0) co_return Error::Format("http2: {}", nghttp2_strerror(id));
  // The id is known only after submitting. That is early enough, as WriteLoop cannot run and call
  // ReadBody before this coroutine suspends.
  streams_[id] = stream;
  active_.fetch_add(1, std::memory_order_acq_rel);
  Signal();
  // Returns when the stream is finished or the context ends; `done` tells which.
  if (!stream->done) co_await context::Bind(ctx, stream->wake->async_wait(asio::deferred));
  if (!stream->done) {
    // The caller gave up: reset the stream; the connection goes on serving others.
    FinishStream(*stream, ctx->Err() ? ctx->Err() : Error::Canceled());
    if (!closed_.load(std::memory_order_acquire)) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      Signal();
    }
  }
  if (stream->err) co_return stream->err;
  stream->response.version = kHttp2;
  co_return std::move(stream->response);
}

// Lets code outside this class submit channel streams; the session's user pointer must be an
// H2Session.
nghttp2_data_source_read_callback ChannelBodySource() { return H2Session::Callbacks::ReadChannel; }

}  // namespace ferrox::common::http::detail
