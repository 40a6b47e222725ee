// The session's own part: nghttp3's callbacks and what they do to the streams' state, set-up,
// and the body reader.
#include "transport/http3/h3_session_detail.hpp"

#include <cstring>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "common/runtime/runtime.hpp"

namespace ferrox::component::http::detail {

// Ties nghttp3 to the state of each stream. Setup creates the nghttp3 connection and the three
// streams it needs, and StartLoops then starts the tasks that move bytes. Bytes read from the peer
// come back through the callbacks, which fill the stream's state and wake whoever waits on it;
// body bytes to send are lent out by ReadBody and freed by OnAcked. All of this shares `streams_`,
// and Fail ends every stream at once.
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
        // Each field section starts from nothing; a final head would otherwise be added to the
        // informational one before it.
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
  // Only a server offers this setting; a client reads it from its peer.
  settings.enable_connect_protocol = server_ && options_.connect_protocol ? 1 : 0;
  const int rv = server_ ? nghttp3_conn_server_new(&h3_, &Callbacks(), &settings, nullptr, this)
                         : nghttp3_conn_client_new(&h3_, &Callbacks(), &settings, nullptr, this);
  if (rv != 0) co_return Error::Format("http3: {}", nghttp3_strerror(rv));
  if (server_) nghttp3_conn_set_max_client_streams_bidi(h3_, 1u << 20);
  int64_t ids[3];
  // The first stream becomes the control stream, the other two carry QPACK. Their writers start
  // now but have nothing to write until WriteLoop fills the queues.
  for (int64_t& id : ids) {
    auto s = co_await quic_->OpenStream(true);
    if (!s) co_return Error::Wrap("http3: opening a control stream", s.error());
    auto stream = std::static_pointer_cast<Stream>(*s);
    id = stream->StreamId();
    auto st = Register(id, stream, false);
    common::runtime::Spawn(strand_, StreamWriter(shared_from_this(), st), "http3 control");
  }
  if (int e = nghttp3_conn_bind_control_stream(h3_, ids[0]); e != 0) co_return Error::New(nghttp3_strerror(e));
  control_id_ = ids[0];
  // With no extra parameters there is nothing to splice, so WriteLoop passes control bytes
  // straight on.
  control_head_sent_ = options_.extra_settings.empty();
  if (int e = nghttp3_conn_bind_qpack_streams(h3_, ids[1], ids[2]); e != 0) co_return Error::New(nghttp3_strerror(e));
  co_return Error{};
}

// Call only after Setup has succeeded: the loops use the nghttp3 connection and the control stream
// id it set.
void H3Session::StartLoops() {
  ready_ = true;
  wake_settings_.Notify();
  auto self = shared_from_this();
  common::runtime::Spawn(strand_, WriteLoop(self), "http3 writer");
  common::runtime::Spawn(strand_, AcceptLoop(self), "http3 streams");
  if (options_.datagrams) common::runtime::Spawn(strand_, DatagramLoop(self), "http3 datagrams");
  Signal();
}

// Fail notifies `wake_settings_` as well, so this wait also sees the close. The arrival of
// settings wakes it too, hence the loop.
Task<void> H3Session::Run() {
  auto self = shared_from_this();
  while (!closed_) co_await wake_settings_.Wait();
}

// Only requests count in `active_`; OnStreamClose takes the count back, or Open when its submit
// fails.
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
  // The first failure wins; later calls keep its cause and close code.
  if (closed_) return;
  closed_ = true;
  for (auto& [id, st] : streams_) {
    // A stream that already has an error keeps it, as it is closer to the cause.
    if (!st->err) st->err = why;
    st->NotifyAll();
  }
  quic_->Close(code, why.Message());
  wake_write_.Notify();
  wake_settings_.Notify();
}

// Called as either direction ends; the later call does the closing. The stream leaves `streams_`
// during it, so the caller must hold its own shared pointer to `st`.
void H3Session::MaybeClose(H3StreamState& st) {
  if (st.closed || !st.read_done || !st.write_done || closed_) return;
  // nghttp3 reports the close through OnStreamClose.
  nghttp3_conn_close_stream(h3_, st.id, kH3NoError);
}

void H3Session::OnStreamClose(int64_t id, uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  // Taken before the erase, which may drop the last other reference.
  auto st = it->second;
  streams_.erase(it);
  if (st->request && active_ > 0) --active_;
  st->closed = true;
  if (!st->err && code != kH3NoError) st->err = H3StreamError(code);
  // Even a clean close must give an error here, or a caller waiting for the head would have
  // nothing to return.
  if (!st->head_done && !st->err) st->err = Error::New("http3: stream closed before a head arrived");
  st->NotifyAll();
}

void H3Session::OnAcked(int64_t id, uint64_t n) {
  auto* st = Find(id);
  if (!st) return;
  st->out_bytes -= std::min<uint64_t>(n, st->out_bytes);
  st->out_front_acked += n;
  // An acknowledgement need not end on a chunk's edge. With chunks of 100 and 50 bytes, 120
  // acknowledged frees the first and leaves 20 counted against the second.
  while (!st->out.empty() && st->out_front_acked >= st->out.front().size()) {
    st->out_front_acked -= st->out.front().size();
    st->out.pop_front();
    // `out_handed` is an index into `out`, so it moves down with each chunk taken off the front.
    if (st->out_handed > 0) --st->out_handed;
  }
  st->wake_out.Notify();
}

void H3Session::OnData(int64_t id, const uint8_t* data, size_t n) {
  auto* st = Find(id);
  if (!st || n == 0) return;
  auto* b = reinterpret_cast<const std::byte*>(data);
  // Copied, because `data` lies in the reader's buffer, which the next read overwrites.
  st->in.emplace_back(b, b + n);
  // StreamReader stops reading while this is above the mark.
  st->in_bytes += n;
  st->wake_in.Notify();
}

void H3Session::OnHeader(int64_t id, nghttp3_rcbuf* name, nghttp3_rcbuf* value) {
  auto* st = Find(id);
  if (!st || st->head_too_large) return;
  auto n = nghttp3_rcbuf_get_buf(name);
  auto v = nghttp3_rcbuf_get_buf(value);
  // Each field costs 32 bytes beyond its text: ":method" with "GET" counts 7 + 3 + 32 = 42.
  st->field_bytes += n.len + v.len + 32;
  if (st->field_bytes > options_.max_header_bytes) {
    // The flag stays set, so the remaining fields are skipped and the verdict is left to
    // OnEndHeaders.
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
    // A second field section on a request is its trailers; returning here also keeps it to one
    // handler per stream.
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
    common::runtime::Spawn(strand_, RunHandler(shared_from_this(), st), "http3 handler");
    return;
  }
  if (st->head_done) return;  // trailers are not taken
  if (st->head_too_large) {
    st->err = Error::New("http3: response head too large");
  } else if (auto resp = ResponseFromH3(st->fields)) {
    if (resp->status < 200) {
      // `head_done` stays false, so after a 103, for example, the next section is still read as a
      // head.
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
  // Body readers are woken too, as the head may have set an error that they must see.
  st->wake_in.Notify();
}

void H3Session::OnEndStream(int64_t id) {
  if (auto* st = Find(id)) {
    st->in_end = true;
    st->wake_in.Notify();
  }
}

void H3Session::OnStopSending(int64_t id, uint64_t code) {
  // nghttp3 wants no more of this stream's input, so the peer is asked to stop sending.
  if (auto* st = Find(id)) st->quic->StopSending(code);
}

void H3Session::OnResetStream(int64_t id, uint64_t code) {
  if (auto* st = Find(id)) {
    st->quic->ResetWrite(code);
    // Tells StreamWriter to end and lets MaybeClose count this direction as done.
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
    // nghttp3 gets pointers into the chunks, not copies, so a chunk must stay in `out` unchanged
    // until OnAcked removes it. `out_handed` marks how far they have been lent.
    auto& chunk = st->out[st->out_handed++];
    vec[k].base = reinterpret_cast<uint8_t*>(chunk.data());
    vec[k].len = chunk.size();
    ++k;
  }
  // The end may come with no chunks, when CloseWrite follows data already handed over. With
  // `veccnt` 2 and three chunks queued, the first call gives two without the flag, the second
  // gives one with it.
  if (st->out_end && st->out_handed == st->out.size()) {
    *flags |= NGHTTP3_DATA_FLAG_EOF;
    return static_cast<nghttp3_ssize>(k);
  }
  // Nothing to send yet but the body is still open: nghttp3 sets the stream aside until it is
  // resumed.
  if (k == 0) return NGHTTP3_ERR_WOULDBLOCK;
  return static_cast<nghttp3_ssize>(k);
}

namespace {
nghttp3_ssize H3ReadBody(nghttp3_conn*, int64_t id, nghttp3_vec* vec, size_t veccnt, uint32_t* flags, void* user,
                         void*) {
  return H3Session::Self(user)->ReadBody(id, vec, veccnt, flags);
}
}  // namespace

const nghttp3_data_reader& H3BodyReader() {
  static constexpr nghttp3_data_reader reader{H3ReadBody};
  return reader;
}

// The entries point into `fields`, so they are valid only while it lives unchanged.
std::vector<nghttp3_nv> H3Nva(const H3FieldList& fields) {
  std::vector<nghttp3_nv> nva;
  nva.reserve(fields.size());
  for (const auto& [name, value] : fields) {
    nva.push_back({reinterpret_cast<const uint8_t*>(name.data()), reinterpret_cast<const uint8_t*>(value.data()),
                   name.size(), value.size(), NGHTTP3_NV_FLAG_NONE});
  }
  return nva;
}

}  // namespace ferrox::component::http::detail
