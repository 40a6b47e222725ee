// The session's tasks: the writer that moves what nghttp3 framed into the streams, a writer and a
// reader per stream, the accept loop, the datagram loop, and the server's handler per request.
#include "transport/http3/h3_session_detail.hpp"

#include <cstring>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "common/net/buffered_conn.hpp"
#include "common/runtime/runtime.hpp"
#include "transport/quic/varint.hpp"

namespace ferrox::component::http::detail {

namespace {

// Reads the peer's SETTINGS off the start of one of its unidirectional streams: 0 while more bytes
// are needed, 1 when `out` is filled, -1 when the stream is not the control stream. (nghttp3 checks
// the frame itself; its settings callback does not report every setting.)
constexpr uint64_t kSettingQpackCapacity = 0x01;
constexpr uint64_t kSettingMaxFieldSection = 0x06;
constexpr uint64_t kSettingQpackBlocked = 0x07;
constexpr uint64_t kSettingConnectProtocol = 0x08;
constexpr uint64_t kSettingDatagram = 0x33;

// The span is taken by value, so a caller can pass the same growing prefix again after a 0.
// Traced: 00 04 02 33 01 is type 0, frame 4, length 2, then id 0x33 with value 1, so `datagrams`
// becomes true and the result is 1. Without the last byte only one of the two body bytes is there
// and the result is 0. `out` may be partly filled on -1, so use it only on 1.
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
    // The frame is whole at this point, so a pair cut short cannot be completed by more bytes: the
    // answer is -1, not 0.
    if (!id || !value) return -1;
    switch (*id) {
      case kSettingDatagram: out.datagrams = *value == 1; break;
      case kSettingConnectProtocol: out.connect_protocol = *value == 1; break;
      // Named here only to keep them out of `others`; nghttp3 deals with these three itself.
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
  // The three reads have moved `p` past type and length, so it now starts at the existing
  // parameters.
  std::vector<std::byte> body(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(*len));
  for (const auto& s : extra) {
    PutVarint(body, s.id);
    PutVarint(body, s.value);
  }
  std::vector<std::byte> out;
  PutVarint(out, *type);
  PutVarint(out, *frame);
  // The length is written anew because its own size can change: 60 bytes of parameters fit a
  // one-byte varint, but 5 more make 65, which needs two. That is why the frame is rebuilt and not
  // patched in place.
  PutVarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  // `p` still looks into `wire`, so the tail has to be copied out before `wire` is replaced.
  out.insert(out.end(), p.begin() + static_cast<std::ptrdiff_t>(*len), p.end());
  wire = std::move(out);
  return true;
}

}  // namespace

// Each turn takes the framed bytes of one stream from nghttp3 and queues them in that stream's
// `wire`, which its StreamWriter drains. `self` keeps the session alive for as long as the task
// runs.
Task<void> H3Session::WriteLoop(std::shared_ptr<H3Session> self) {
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
      // With three streams, three empty answers in a row are retried and the fourth gets here. The
      // count restarts so that the next wake has a full round of tries again.
      empty = 0;
      co_await wake_write_.Wait();
      continue;
    }
    empty = 0;
    const size_t total = nghttp3_vec_len(vec, static_cast<size_t>(n));
    // Bytes for a stream that is no longer registered are dropped, but the offsets below still
    // advance so that nghttp3 moves on.
    if (auto* st = Find(id)) {
      std::vector<std::byte> chunk;
      chunk.reserve(total);
      for (nghttp3_ssize i = 0; i < n; ++i) {
        auto* b = reinterpret_cast<const std::byte*>(vec[i].base);
        chunk.insert(chunk.end(), b, b + vec[i].len);
      }
      // The first control bytes are held back until the whole SETTINGS frame is there to be
      // extended. Until then `chunk` stays empty and nothing is queued; afterwards control bytes
      // go straight through.
      if (id == control_id_ && !control_head_sent_) {
        control_head_.insert(control_head_.end(), chunk.begin(), chunk.end());
        chunk.clear();
        if (AddH3Settings(control_head_, options_.extra_settings)) {
          chunk = std::move(control_head_);
          control_head_sent_ = true;
        }
      }
      if (!chunk.empty()) st->wire.push_back(std::move(chunk));
      // Counts what nghttp3 produced, without the parameters spliced in above; StreamWriter allows
      // for the difference.
      st->wire_bytes += total;
      // The end can come with no bytes at all, so it is a flag of its own and the writer is woken
      // even when no chunk was queued.
      if (fin) st->wire_fin = true;
      st->wake_wire.Notify();
      // Back-pressure: above the mark nghttp3 is told to skip this stream, and StreamWriter lifts
      // the block once the queue is down to half the mark. The gap keeps the two from toggling on
      // every chunk. After `fin` nothing more follows, so no block is needed.
      if (st->wire_bytes > kH3Mark && !fin) {
        nghttp3_conn_block_stream(h3_, id);
        st->wire_blocked = true;
      }
    }
    // The QUIC stream holds its own copy until the peer acknowledges it: nghttp3 may let go now.
    int rv = nghttp3_conn_add_write_offset(h3_, id, total);
    // This call can run OnAcked before it returns, which frees the body chunks that `vec` points
    // into. The copy into `chunk` must therefore be made first.
    if (rv == 0) rv = nghttp3_conn_add_ack_offset(h3_, id, total);
    if (rv != 0) {
      Fail(Error::Format("http3: {}", nghttp3_strerror(rv)), nghttp3_err_infer_quic_app_error_code(rv));
      co_return;
    }
    // Lets the strand's other tasks run after every 64 writes; a long run of ready data would
    // otherwise hold them up.
    if (++turns % 64 == 0) co_await asio::post(strand_, asio::use_awaitable);
  }
}

// Holds the stream state by shared pointer, because OnStreamClose may take it out of `streams_`
// while a write is pending.
Task<void> H3Session::StreamWriter(std::shared_ptr<H3Session> self, std::shared_ptr<H3StreamState> st) {
  for (;;) {
    while (!st->wire.empty()) {
      auto chunk = std::move(st->wire.front());
      st->wire.pop_front();
      auto r = co_await st->quic->Write(chunk);
      // Clamped at zero: a SETTINGS chunk with 5 spliced bytes may be 17 long with only 12
      // counted, and a plain subtraction would wrap.
      st->wire_bytes -= std::min(st->wire_bytes, chunk.size());
      if (r.err) {
        st->write_done = true;
        // Without `request` this is a control or QPACK stream, which HTTP/3 cannot lose, so the
        // whole connection fails. A failed request stream ends alone.
        if (!st->request && !closed_) Fail(Error::Wrap("http3: control stream", r.err), kH3InternalError);
        if (!st->err) st->err = r.err;
        st->NotifyAll();
        co_return;
      }
      // The closed checks come first because nghttp3 may no longer know the stream after the wait
      // in Write.
      if (st->wire_blocked && st->wire_bytes <= kH3Mark / 2 && !closed_ && !st->closed) {
        st->wire_blocked = false;
        nghttp3_conn_unblock_stream(h3_, st->id);
        Signal();
      }
    }
    // Looked at only once `wire` is empty, so the stream's end follows its last byte.
    if (st->wire_fin) {
      st->quic->CloseWrite();
      st->write_done = true;
      MaybeClose(*st);
      co_return;
    }
    // `write_done` may have been set by StreamReader or OnResetStream, in which case no more bytes
    // are to go out.
    if (closed_ || st->closed || st->write_done) co_return;
    co_await st->wake_wire.Wait();
  }
}

// nghttp3 runs the On... callbacks from inside the read, so the stream's state is up to date on
// return and the stream may even be gone from `streams_`. False means that the session is closed
// or has just failed, and the caller must stop. Empty `data` with `fin` reports the end alone.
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

Task<void> H3Session::StreamReader(std::shared_ptr<H3Session> self, std::shared_ptr<H3StreamState> st,
                                   std::vector<std::byte> already) {
  // Bytes that ClaimOrServe already took off the stream go in first, or nghttp3 would start in the
  // middle of a frame.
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
    // A read may bring bytes and an error together, so the bytes are fed before the error is
    // looked at.
    if (r.n > 0 && !Feed(*st, std::span(buf.data(), r.n), false)) co_return;
    if (watch_settings && r.n > 0) {
      prefix.insert(prefix.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
      H3PeerSettings peer;
      const int got = ParseH3Settings(prefix, peer);
      if (got == 1) OnSettings(peer);
      // Watching stops at a verdict, or once more than 16384 bytes are held without one, which
      // bounds the copy kept in `prefix`.
      if (got != 0 || prefix.size() > 16 * 1024) {
        watch_settings = false;
        prefix = {};
      }
    }
    if (!r.err) continue;
    // Set before MaybeClose, which closes the stream only when both directions are done.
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
    // Recorded before the stream is closed below, so that OnStreamClose keeps this cause and does
    // not put the bare code in its place.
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

Task<void> H3Session::AcceptLoop(std::shared_ptr<H3Session> self) {
  for (;;) {
    auto s = co_await quic_->AcceptStream();
    if (!s) {
      // The connection's own close reason is preferred, as it says more than the failed accept. If
      // the session has already failed, Fail changes nothing.
      Fail(quic_->CloseError() ? quic_->CloseError() : s.error(), kH3NoError);
      co_return;
    }
    auto stream = std::static_pointer_cast<Stream>(*s);
    const int64_t id = stream->StreamId();
    // Bit 1 of a QUIC stream id marks a unidirectional stream: 6 (binary 110) has it, 4 (100) does
    // not.
    if (id & 2) {  // unidirectional: control, QPACK, or one nghttp3 refuses
      auto st = Register(id, stream, false);
      // We have no sending side here, so MaybeClose needs to wait for the reader only.
      st->write_done = true;
      common::runtime::Spawn(strand_, StreamReader(self, st, {}), "http3 peer stream");
    } else if (!server_) {
      stream->Reset(0x103);  // H3_STREAM_CREATION_ERROR: servers open no bidirectional streams
    } else {
      // A task of its own, since waiting for the first bytes would keep other streams from being
      // accepted.
      common::runtime::Spawn(strand_, ClaimOrServe(self, stream), "http3 request");
    }
  }
}

Task<void> H3Session::ClaimOrServe(std::shared_ptr<H3Session> self, std::shared_ptr<Stream> stream) {
  std::vector<std::byte> first;
  if (serve_.claim) {
    std::byte buf[8];
    // One byte is enough to learn the varint's length: 0x40 starts a two-byte one, so `want`
    // becomes 2 and the loop reads one more. The longest is 8, the size of `buf`.
    size_t want = 1;
    while (first.size() < want) {
      // Asks only for the bytes still missing, so nothing beyond the varint is taken off the
      // stream.
      auto r = co_await stream->Read(std::span(buf, want - first.size()));
      first.insert(first.end(), buf, buf + r.n);
      if (!first.empty()) want = transport::quic::VarintSizeOf(first[0]);
      if (r.err) break;
    }
    // A claimed stream is not registered and nghttp3 does not hear of it. A stream that ended
    // without a byte is not offered.
    if (!first.empty() && serve_.claim(first)) {
      if (serve_.claimed) {
        co_await serve_.claimed(common::net::NewCachedConn(stream, std::move(first)));
      } else {
        stream->Close();
      }
      co_return;
    }
  }
  if (closed_) co_return;
  auto st = Register(stream->StreamId(), stream, true);
  common::runtime::Spawn(strand_, StreamWriter(self, st), "http3 request writer");
  // Awaited, not spawned: this task itself becomes the stream's reader.
  co_await StreamReader(self, st, std::move(first));
}

Task<Result<H3ExchangePtr>> H3Session::Open(Request head, std::string scheme, std::string authority,
                                            std::string path, std::string protocol, std::shared_ptr<void> keep) {
  auto self = shared_from_this();
  if (!protocol.empty()) {
    auto settings = co_await PeerSettings();
    if (!settings) co_return settings.error();
    if (!settings->connect_protocol) co_return Error::New("http3: the server does not accept extended CONNECT");
  }
  // Marks the failures that happen before a request stream exists, so a caller can tell them from
  // those where one was opened.
  const auto no_stream = [](Error e) { return e.WithPayload(H3NoRequestStream{}); };
  if (!usable()) co_return no_stream(Error::New("http3: connection is closing"));
  auto s = co_await quic_->OpenStream();
  if (!s) co_return no_stream(s.error());
  // Asked again because the connection may have begun to close while OpenStream was waiting.
  if (!usable()) co_return no_stream(Error::New("http3: connection is closing"));
  auto stream = std::static_pointer_cast<Stream>(*s);
  auto st = Register(stream->StreamId(), stream, true);
  // `fields` owns the strings that `nva` points to and must outlive the submit call.
  const H3FieldList fields = RequestToH3(head, scheme, authority, path, protocol);
  const auto nva = H3Nva(fields);
  if (int rv = nghttp3_conn_submit_request(h3_, st->id, nva.data(), nva.size(), &H3BodyReader(), nullptr); rv != 0) {
    // nghttp3 did not take the stream, so no OnStreamClose will come; the registration and its
    // count are undone by hand. The stream's tasks are spawned only after this point.
    streams_.erase(st->id);
    --active_;
    stream->Reset(kH3InternalError);
    co_return Error::Format("http3: {}", nghttp3_strerror(rv));
  }
  common::runtime::Spawn(strand_, StreamWriter(self, st), "http3 request writer");
  common::runtime::Spawn(strand_, StreamReader(self, st, {}), "http3 response reader");
  Signal();
  co_return std::make_shared<H3Exchange>(self, st, std::move(keep));
}

Task<Result<H3PeerSettings>> H3Session::PeerSettings() {
  auto self = shared_from_this();
  while (!settings_got_ && !closed_) co_await wake_settings_.Wait();
  // Settings that did arrive are still returned after the connection has closed.
  if (!settings_got_) {
    // The connection's own cause tells the caller why (a peer that refused us, an idle end).
    if (Error why = quic_->CloseError()) co_return why;
    co_return Error::New("http3: connection closed before the peer's settings");
  }
  co_return peer_;
}

Task<void> H3Session::DatagramLoop(std::shared_ptr<H3Session> self) {
  for (;;) {
    auto d = co_await quic_->ReceiveDatagram();
    if (!d) co_return;
    std::span<const std::byte> p(*d);
    auto quarter = transport::quic::TakeVarint(p);
    // Keeps the product within the range of stream ids. A quarter id of 3 means stream 12; a
    // multiple of four is a request stream opened by the client.
    if (!quarter || *quarter > transport::quic::kMaxVarint / 4) continue;
    auto* st = Find(static_cast<int64_t>(*quarter * 4));
    // Datagrams may be lost anyway, so one for an unknown stream or a full queue is dropped and
    // does not hold up the loop.
    if (!st || !st->request || st->dgrams.size() >= options_.datagram_queue) continue;
    st->dgrams.emplace_back(p.begin(), p.end());
    st->wake_dgram.Notify();
  }
}

Task<void> H3Session::RunHandler(std::shared_ptr<H3Session> self, std::shared_ptr<H3StreamState> st) {
  auto ex = std::make_shared<H3Exchange>(self, st, nullptr);
  // OnEndHeaders starts the handler for a bad head too. Too large gets a 431; a malformed one gets
  // a reset.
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
    // 500 when the handler returned without answering, 501 when there is none.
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
    // A limit of 0 means none. The read that crosses the limit is the last one.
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
  // The body goes out only if the head did; Respond gives an error otherwise.
  if (!(co_await ex->Respond(resp)) && !resp.body.empty()) co_await ex->Write(AsBytes(resp.body));
  ex->CloseWrite();
  StopReading(*st);
}

void H3Session::StopReading(H3StreamState& st) {
  if (st.in_end || st.read_done || st.stop_reading || st.closed) return;
  // Set before the peer is asked to stop, so that StreamReader takes the read error that follows
  // as our own doing and leaves the response alone.
  st.stop_reading = true;
  st.quic->StopSending(kH3NoError);
}

}  // namespace ferrox::component::http::detail
