// A request stream as the caller sees it: its body both ways, the heads and the stream's datagrams,
// each step run on the session's strand.
#include "transport/http3/h3_session_detail.hpp"

#include <boost/asio/dispatch.hpp>

#include "transport/quic/varint.hpp"

namespace ferrox::component::http {

using detail::H3Nva;
using detail::H3Session;
using detail::H3StreamError;
using detail::H3StreamState;
using detail::kH3Mark;
using detail::kH3ReadChunk;
using detail::OnStrand;

H3Exchange::H3Exchange(std::shared_ptr<H3Session> session, std::shared_ptr<H3StreamState> state,
                       std::shared_ptr<void> keep)
    : session_(std::move(session)), s_(std::move(state)), keep_(std::move(keep)) {}

// Close captures the session and stream state by shared pointer, so its work may finish after this
// object is gone.
H3Exchange::~H3Exchange() { Close(); }

// The lambda keeps its own references to the session and stream, but `buf` is only a view: the
// caller's memory must stay valid until the read completes.
Task<IoResult> H3Exchange::Read(std::span<std::byte> buf) {
  co_return co_await OnStrand(session_, [s = session_, st = s_, buf]() -> Task<IoResult> {
    // Without this, an empty buffer would wait for data it has no room to take.
    if (buf.empty()) co_return IoResult{};
    for (;;) {
      // Queued bytes are delivered before any end or error. With chunks of 5 and 10 bytes and a
      // buffer of 8, the first chunk is taken and removed, 3 bytes come from the second, in_off
      // becomes 3 and in_bytes drops by 8.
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
      // Tested before the error, so a body received whole ends in EOF even if the stream failed
      // afterwards.
      if (st->in_end) co_return IoResult{0, Error::EOF_()};
      if (st->err) co_return IoResult{0, st->err};
      if (st->closed || s->closed()) co_return IoResult{0, Error::EOF_()};
      co_await st->wake_in.Wait();
    }
  });
}

// Copies the data into the stream's queue in chunks. Success means queued, not sent, and the
// caller's buffer is free again on return. On failure the count tells how many bytes were queued.
Task<IoResult> H3Exchange::Write(std::span<const std::byte> data) {
  co_return co_await OnStrand(session_, [s = session_, st = s_, data]() -> Task<IoResult> {
    size_t done = 0;
    while (done < data.size()) {
      if (st->err) co_return IoResult{done, st->err};
      if (st->out_end || st->closed || st->write_done || s->closed()) co_return IoResult{done, Error::Closed()};
      // Holds the writer back while the queue is above the mark. The test comes before each chunk,
      // so the queue can pass the mark by up to one chunk. After the wait the state is tested
      // afresh, as the stream may have ended meanwhile.
      if (st->out_bytes > kH3Mark) {
        co_await st->wake_out.Wait();
        continue;
      }
      const size_t n = std::min(data.size() - done, kH3ReadChunk);
      st->out.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(done),
                           data.begin() + static_cast<std::ptrdiff_t>(done + n));
      st->out_bytes += n;
      done += n;
      // nghttp3 stops asking a stream for data once its reader had none to give; resuming makes it
      // ask again.
      nghttp3_conn_resume_stream(s->h3(), st->id);
      s->Signal();
    }
    co_return IoResult{done, {}};
  });
}

// Bytes already queued stay in the queue, while a later Write fails as closed. The stream is
// resumed so that nghttp3 asks again and learns of the end.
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
    // An earlier error is kept, since it says why the stream really ended.
    if (!st->err) st->err = Error::Closed();
    if (!st->out_end) {
      // A body cut short: the peer must not take it for a whole one.
      st->out_end = true;
      nghttp3_conn_shutdown_stream_write(s->h3(), st->id);
      st->quic->ResetWrite(kH3RequestCancelled);
      st->write_done = true;
    }
    // Reading stops in either case, but a body that CloseWrite had already ended is not reset and
    // can still go out.
    s->StopReading(*st);
    // Wakes the waiting calls, which then find the error set above.
    st->NotifyAll();
    s->MaybeClose(*st);
  });
  return {};
}

common::net::Addr H3Exchange::LocalAddr() const { return session_->quic()->LocalAddr(); }
common::net::Addr H3Exchange::RemoteAddr() const { return session_->quic()->RemoteAddr(); }
Executor H3Exchange::GetExecutor() const { return session_->strand(); }
int64_t H3Exchange::StreamId() const { return s_->id; }
// Refers to the shared stream state, so it stays valid as long as this exchange does.
const std::string& H3Exchange::Protocol() const { return s_->request_head.protocol; }

Task<Result<Response>> H3Exchange::ResponseHead() {
  co_return co_await OnStrand(session_, [s = session_, st = s_]() -> Task<Result<Response>> {
    while (!st->head_done && !st->err && !st->closed && !s->closed()) co_await st->wake_head.Wait();
    // A stream error wins even when the head has arrived. Otherwise a copy is returned, so the
    // head can be asked for again.
    if (st->err) co_return st->err;
    if (!st->head_done) co_return Error::New("http3: stream ended before a response");
    Response head = st->response;
    co_return head;
  });
}

// Waits for the stream to close or fail, or for the session to close, and does not tell which it
// was.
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
    // Set before submitting, so a submission that nghttp3 refuses also counts as the one response,
    // and a second call gets the "already sent" error.
    st->responded = true;
    if (int rv = nghttp3_conn_submit_response(s->h3(), st->id, nva.data(), nva.size(), &detail::H3BodyReader());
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
  // A QUIC varint takes at most 8 bytes, so adding the prefix and payload needs no second
  // allocation.
  d.reserve(payload.size() + 8);
  // HTTP/3 datagrams name their request by a quarter of its stream number. Request streams are
  // numbered 0, 4, 8 and so on, so stream 8 is written as 2.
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
    // Datagrams still queued are handed out even after the stream has closed or failed; only an
    // empty queue gives the error.
    if (st->dgrams.empty()) co_return st->err ? st->err : Error::Closed();
    auto d = std::move(st->dgrams.front());
    st->dgrams.pop_front();
    co_return d;
  });
}

size_t H3Exchange::MaxDatagramSize() const {
  const size_t max = session_->quic()->MaxDatagramSize();
  // The prefix grows with the stream number: for a maximum of 1200, stream 8 needs 1 byte and
  // leaves 1199, while stream 256 needs 2 and leaves 1198. If the maximum does not exceed the
  // prefix the result is 0, which keeps the unsigned subtraction from wrapping.
  const size_t prefix = transport::quic::VarintSize(static_cast<uint64_t>(s_->id) / 4);
  return max > prefix ? max - prefix : 0;
}

// Ends both directions with `code`. Setting out_end and write_done makes later writes fail and
// keeps a following Close from resetting the write side again.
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

}  // namespace ferrox::component::http
