// The streaming exchanges of the HTTP/2 session: channels whose bodies flow both ways as they are
// read and written, on the client (OpenStream) and on the server (stream routes).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/wrapper_conn.hpp"
#include "common/runtime/runtime.hpp"
#include "component/http/h2_internal.hpp"

namespace ferrox::component::http::detail {

// Readers may be on any executor, while session_ is touched only on the strand, so the work hops
// there and holds the session meanwhile. There is no check that the stream still exists: for one
// that is gone, nghttp2 still credits the connection window. Signal follows because the credit may
// have queued a WINDOW_UPDATE to write.
void H2Session::ChannelConsumed(int32_t id, size_t n) {
  asio::dispatch(strand_, [self = shared_from_this(), id, n] {
    if (self->closed_.load(std::memory_order_acquire)) return;
    nghttp2_session_consume(self->session_, id, n);
    self->Signal();
  });
}

// Makes nghttp2 call ReadChannel again after it returned NGHTTP2_ERR_DEFERRED. For a stream that
// is gone or not deferred, nghttp2 returns an error, which is ignored.
void H2Session::ChannelResume(int32_t id) {
  asio::dispatch(strand_, [self = shared_from_this(), id] {
    if (self->closed_.load(std::memory_order_acquire)) return;
    nghttp2_session_resume_data(self->session_, id);
    self->Signal();
  });
}

void H2Session::ChannelReset(int32_t id) {
  asio::dispatch(strand_, [self = shared_from_this(), id] {
    // A stream that has already closed needs no reset. The check runs on the strand, because the
    // stream may close between the caller's decision and this point.
    if (self->closed_.load(std::memory_order_acquire) || !self->streams_.contains(id)) return;
    nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    self->Signal();
  });
}

// id_ and state_ are filled in by the creator (DoOpenStream or RunStreamHandler) before the
// channel is handed on. Until then state_ is null, which Close allows for.
H2Channel::H2Channel(std::shared_ptr<H2Session> session, Executor ex)
    : session_(std::move(session)), ex_(std::move(ex)) {}

// Dropping the last reference therefore gives up a client's stream if it is still open, and ends a
// server's response.
H2Channel::~H2Channel() { Close(); }

Task<IoResult> H2Channel::Read(std::span<std::byte> buf) {
  using Data = State::Data;
  co_await state_->Until([](Data& d) { return !d.in.Empty() || d.in_end || d.err || d.closed; });
  size_t n = 0;
  size_t credit = 0;  // bytes whose window opens again
  Error err;
  state_->q.With([&](Data& d) {
    // Queued bytes come before any end or error: `err` is set only when nothing was read, so a
    // peer's last bytes are not lost to a reset that follows them.
    n = d.in.Read(buf);
    // Unflowed bytes sit at the front of the queue and must not be credited, as no window was
    // spent on them. With 100 of them followed by 50 ordinary bytes, a read of 120 takes the 100
    // off `unflowed` and adds 20 to the credit.
    const size_t unflowed = std::min(n, d.unflowed);
    d.unflowed -= unflowed;
    d.credit += n - unflowed;
    // Handed back in steps, and all of it once nothing is left to read (so a sender waiting for
    // window is never kept waiting by a reader waiting for bytes).
    if (d.credit >= kCreditStep || d.in.Empty()) credit = std::exchange(d.credit, 0);
    if (n == 0) err = d.closed ? Error::Closed() : d.err ? d.err : Error::EOF_();
  });
  if (credit > 0) session_->ChannelConsumed(id_, credit);
  co_return IoResult{n, err};
}

// Reports all or nothing: on an error the count is 0, even if the bytes had already been queued.
// The const_cast only serves the Buffer type.
Task<IoResult> H2Channel::Write(std::span<const std::byte> data) {
  common::buf::Buffer borrowed = common::buf::Buffer::As(std::span(const_cast<std::byte*>(data.data()), data.size()));
  Error err = co_await WriteBuffer(borrowed);
  co_return IoResult{err ? 0 : data.size(), err};
}

// A pooled buffer is taken over as it is; the data of any other is copied.
Task<Error> H2Channel::WriteBuffer(common::buf::Buffer& buffer) {
  using Data = State::Data;
  Error err;
  bool resume = false;
  state_->q.With([&](Data& d) {
    if (d.closed) {
      err = Error::Closed();
    } else if (d.err || d.stream_closed || d.out_end) {
      err = d.err ? d.err : ErrStreamClosed();
    } else {
      d.out.Push(buffer);
      // Taking the flag and clearing it in one step means one resume per deferral, however many
      // writes come before nghttp2 asks again.
      resume = std::exchange(d.deferred, false);
    }
  });
  buffer.Release();
  if (err) co_return err;
  // nghttp2 asks for more by itself until it has been told there is none.
  if (resume) session_->ChannelResume(id_);
  // The back-pressure: the buffer is queued whole, even past kChannelMark, and the writer then
  // waits until the queue is down to the mark.
  co_await state_->Until([](Data& d) { return d.out.Size() <= kChannelMark || d.err || d.closed || d.stream_closed; });
  state_->q.With([&](Data& d) {
    // The wait can also end because the channel or stream did. That counts as a failure only if
    // the queue is still above the mark; at or below it, the write succeeds.
    if (d.out.Size() > kChannelMark) err = d.closed ? Error::Closed() : d.err ? d.err : ErrStreamClosed();
  });
  co_return err;
}

// Bytes already queued are still sent, and ReadChannel reports the end once they are out. The
// resume is unconditional because an empty, deferred queue would otherwise not learn of it; a
// repeated call does nothing.
Error H2Channel::CloseWrite() {
  bool already = false;
  state_->Change([&](State::Data& d) {
    already = d.out_end;
    d.out_end = true;
  });
  if (!already) session_->ChannelResume(id_);
  return {};
}

// Only the first call acts, so an explicit Close followed by the destructor sends one reset at
// most. Pending reads and writes stop waiting once `closed` is set.
Error H2Channel::Close() {
  if (!state_) return {};
  bool reset = false;
  bool was_closed = false;
  state_->Change([&](State::Data& d) {
    was_closed = d.closed;
    d.closed = true;
    // A client gives the stream up; a server ends its response (the request body is left unread).
    reset = !state_->server && !d.stream_closed;
    if (state_->server) d.out_end = true;
  });
  if (was_closed) return {};
  if (reset) {
    session_->ChannelReset(id_);
  } else {
    session_->ChannelResume(id_);
  }
  return {};
}

common::net::Addr H2Channel::LocalAddr() const { return session_->conn_->LocalAddr(); }
common::net::Addr H2Channel::RemoteAddr() const { return session_->conn_->RemoteAddr(); }

Task<Result<Response>> H2Channel::ResponseHead() {
  using Data = State::Data;
  co_await state_->Until([](Data& d) { return d.head_ready || d.err || d.stream_closed || d.closed; });
  Result<Response> out = Error::New("");
  state_->q.With([&](Data& d) {
    // Tested first, so a response that arrived is returned even if the stream has closed since.
    if (d.head_ready) {
      out = d.head;
    } else {
      out = d.closed ? Error::Closed() : d.err ? d.err : ErrStreamClosed();
    }
  });
  co_return out;
}

// The peer ending its own side (in_end) is not enough: only a stream closed both ways or reset, or
// our own Close, completes this.
Task<void> H2Channel::Gone() {
  co_await state_->Until([](State::Data& d) { return d.stream_closed || d.closed; });
}

// Must come before the body's end is sent: ReadChannel copies the trailers in the call that finds
// the queue drained and out_end set.
void H2Channel::SetTrailers(Fields trailers) {
  state_->Change([&](State::Data& d) {
    d.has_trailers = true;
    d.trailers = std::move(trailers);
  });
}

namespace {

// A client channel whose first Read waits for the response head and fails with its error. Writes
// pass straight through, so the request body can flow before the peer has answered.
class AnsweredChannel final : public common::net::WrapperConn {
 public:
  explicit AnsweredChannel(std::shared_ptr<H2Channel> channel) : WrapperConn(channel), channel_(std::move(channel)) {}
  Task<IoResult> Read(std::span<std::byte> buf) override {
    if (!answered_) {
      auto head = co_await channel_->ResponseHead();
      if (!head) co_return IoResult{0, head.error()};
      // Set only on success, so after a failure the next Read asks for the head again.
      answered_ = true;
    }
    co_return co_await inner_->Read(buf);
  }
  Task<Error> WriteBuffer(common::buf::Buffer& buffer) override { return inner_->WriteBuffer(buffer); }

 private:
  std::shared_ptr<H2Channel> channel_;
  bool answered_ = false;
};

}  // namespace

common::net::ConnPtr ReadAfterAnswer(std::shared_ptr<H2Channel> channel) {
  return std::make_shared<AnsweredChannel>(std::move(channel));
}

// Runs the work on the strand; the caller resumes on its own executor.
Task<Result<std::shared_ptr<H2Channel>>> H2Session::OpenStream(Request head, std::string scheme, std::string authority,
                                                               std::string path) {
  co_return co_await asio::co_spawn(
      strand_, DoOpenStream(std::move(head), std::move(scheme), std::move(authority), std::move(path)),
      asio::use_awaitable);
}

Task<Result<std::shared_ptr<H2Channel>>> H2Session::DoOpenStream(Request request, std::string scheme,
                                                                 std::string authority, std::string path) {
  auto self = shared_from_this();
  // Prefers the recorded reason the connection ended to the general error.
  if (!Usable()) co_return close_why_ ? close_why_ : ErrConnectionClosed();
  HeaderList headers = RequestHeaders(request, std::move(scheme), std::move(authority), std::move(path));
  auto stream = std::make_shared<H2Stream>();
  stream->request.method = request.method;
  stream->channel = std::make_shared<H2Channel::State>(false);
  auto nv = headers.Build();
  nghttp2_data_provider provider{};
  provider.read_callback = ChannelBodySource();
  int32_t id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), &provider, nullptr);
  if (id < 0) co_return Error::Format("http2: {}", nghttp2_strerror(id));
  // Nothing suspends between the submit and this line, so no callback on the strand can see the id
  // before it has an entry.
  streams_[id] = stream;
  active_.fetch_add(1, std::memory_order_acq_rel);
  ++channels_;
  Signal();
  auto channel = std::make_shared<H2Channel>(self, conn_->GetExecutor());
  channel->id_ = id;
  channel->state_ = stream->channel;
  // Returned without waiting for the peer's answer; ResponseHead does that.
  co_return channel;
}

namespace {

class ChannelResponder final : public StreamResponder {
 public:
  using Submit = std::function<Error(const Response&)>;
  ChannelResponder(std::shared_ptr<H2Channel> channel, Submit submit)
      : channel_(std::move(channel)), submit_(std::move(submit)) {}
  Error Respond(const Response& head) override {
    // The exchange lets one caller through even if two tasks answer at once; a second response on
    // the stream is refused.
    if (responded_.exchange(true)) return Error::New("http2: response already sent");
    return submit_(head);
  }
  void SetTrailers(Fields trailers) override { channel_->SetTrailers(std::move(trailers)); }
  common::net::ConnPtr Body() override { return channel_; }
  Task<void> Gone() override { return channel_->Gone(); }
  bool Responded() const { return responded_.load(); }

 private:
  std::shared_ptr<H2Channel> channel_;
  Submit submit_;
  std::atomic<bool> responded_{false};
};

}  // namespace

// `self` is there to keep the session alive while the handler is suspended, since the body uses
// the session's members.
Task<void> H2Session::RunStreamHandler(std::shared_ptr<H2Session> self, int32_t id, std::shared_ptr<H2Stream> stream) {
  auto channel = std::make_shared<H2Channel>(self, strand_);
  channel->id_ = id;
  channel->state_ = stream->channel;
  // Sends the status and headers only; the body is whatever goes through the channel. The closed
  // and stream checks run inside the dispatched work, as the stream may go away before it gets its
  // turn.
  auto submit = [self, id](const Response& head) -> Error {
    Error err;
    // Runs on the strand: the handler's task is there, or the work is handed to it.
    asio::dispatch(self->strand_, [self, id, head] {
      if (self->closed_.load(std::memory_order_acquire) || !self->streams_.contains(id)) return;
      HeaderList headers;
      headers.Add(":status", std::to_string(head.status));
      for (const auto& [name, value] : head.headers) {
        std::string lower = ToLowerASCII(name);
        // Fields such as `connection` belong to HTTP/1.1, and HTTP/2 forbids them.
        if (!ConnectionSpecific(lower)) headers.Add(std::move(lower), value);
      }
      auto nv = headers.Build();
      nghttp2_data_provider provider{};
      provider.read_callback = ChannelBodySource();
      nghttp2_submit_response(self->session_, id, nv.data(), nv.size(), &provider);
      self->Signal();
    });
    return err;
  };
  auto responder = std::make_shared<ChannelResponder>(channel, submit);
  co_await options_.stream_handler(stream->request, responder);
  if (!responder->Responded()) responder->Respond(TextResponse(500, ""));
  // Ends the response when the handler returns, even if something still holds the channel.
  channel->CloseWrite();
}

}  // namespace ferrox::component::http::detail
