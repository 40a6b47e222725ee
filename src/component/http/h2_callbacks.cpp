// How nghttp2 reports to the session (heads, body bytes, frames and closed streams) and the body
// sources it pulls what we send from.
#include "component/http/h2_internal.hpp"

namespace ferrox::component::http::detail {

namespace {

// Built once, on the first oversized response, and handed out by reference after that, so each
// such failure carries the same sentinel.
const Error& ErrBodyTooLarge() {
  static const Error e = Error::Sentinel("http: response body too large");
  return e;
}

// Receive windows: per stream, and for the connection as a whole.
constexpr int32_t kStreamWindow = 1 << 20;
// 16 MiB is sixteen full stream windows, so a few channels whose readers have stalled with 1 MiB
// queued each don't use up the credit the other streams share.
constexpr int32_t kConnectionWindow = 16 << 20;
// The largest frame payload we take, and send where the peer takes it: a bulk stream moves in few
// frames.
constexpr uint32_t kMaxFrame = 256 * 1024;

}  // namespace

// The functions nghttp2 calls while it parses input or builds output. `user` is the H2Session that
// Setup registered, so the session must stay at one address for as long as nghttp2 may call. They
// use streams_ without a lock, which is why code elsewhere goes through strand_ before it touches
// the same state.
struct H2Session::Callbacks {
  static H2Session& Self(void* user) { return *static_cast<H2Session*>(user); }

  // Null means the stream has no entry, as after OnStreamClose erased it; late frames can still
  // name such an id. The raw pointer holds only while the entry stays in the map.
  static H2Stream* Find(H2Session& s, int32_t id) {
    auto it = s.streams_.find(id);
    return it == s.streams_.end() ? nullptr : it->second.get();
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Session& s = Self(user);
    // Trailers arrive as HEADERS too, but in another category, so they don't replace a request
    // already being collected. Client streams get their entry from DoOpenStream or DoRoundTrip
    // instead.
    if (s.server_ && frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      Request request;
      request.version = kHttp2;
      request.tls = s.tls_;
      request.remote_addr = s.conn_->RemoteAddr();
      request.local_addr = s.conn_->LocalAddr();
      s.streams_[frame->hd.stream_id] = NewServerStream(std::move(request));
    }
    return 0;
  }

  // Called once per field. The fields gather in the H2Stream, and nothing acts on them until
  // OnFrame reports the whole HEADERS frame.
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
        // "204" goes 2, 20, 204. The loop doesn't check for digits because nghttp2's own message
        // checks, which Setup leaves on, refuse a malformed :status first.
        for (char c : text) status = status * 10 + static_cast<unsigned>(c - '0');
        stream->response.status = status;
      } else if (!key.starts_with(':')) {
        stream->response.headers.Add(std::string(key), std::move(text));
      }
      return 0;
    }
    // The size a field takes in the header list (RFC 9113 6.5.2).
    stream->header_bytes += namelen + valuelen + 32;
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

  // A channel's bytes are queued for its reader and not credited here. Whole-body bytes are
  // credited at once and then appended to the response (client) or the request (server), within
  // the limit for that side.
  static int OnDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    H2Session& s = Self(user);
    H2Stream* stream = Find(s, id);
    if (stream && stream->channel) {
      // The window opens as the channel's reader takes the bytes.
      stream->channel->Change(
          [&](H2Channel::State::Data& d) { d.in.Append(std::span(reinterpret_cast<const std::byte*>(data), len)); });
      return 0;
    }
    // This comes before the checks below because dropped bytes count too: they used up the
    // connection window, and without the credit it would shrink until every stream stalled.
    nghttp2_session_consume(session, id, len);
    if (!stream) return 0;
    if (!s.server_) {
      if (stream->done) return 0;
      // A limit of 0 means none. The test runs before the append, so with a limit of 100 and 90
      // bytes held, 10 more are kept and 11 fail the stream.
      if (s.limits_.max_body_bytes && stream->response.body.size() + len > s.limits_.max_body_bytes) {
        // The stream is finished before the reset, so the waiting caller gets this error and not
        // the generic stream error from OnStreamClose.
        s.FinishStream(*stream, ErrBodyTooLarge());
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        return 0;
      }
      stream->response.body.append(reinterpret_cast<const char*>(data), len);
      return 0;
    }
    if (stream->body_too_large || stream->answered) return 0;
    // Unlike the client's limit, 0 is not "unlimited" here: the first nonempty chunk already
    // exceeds it.
    if (stream->request.body.size() + len > s.options_.max_body_bytes) {
      // The rest of this body is dropped as it arrives (flow control still credits it).
      stream->body_too_large = true;
      stream->request.body.clear();
      stream->request.body.shrink_to_fit();
      stream->request.body_error = Error::New("body limit exceeded");
      // Otherwise the request still goes to the handler once the body has ended, with body_error
      // set, and RunHandler sends the GOAWAY after the answer. The 413 goes out without waiting
      // for that end, and SubmitResponse marks the stream answered so no handler starts.
      if (!s.options_.deliver_body_errors) {
        s.SubmitResponse(id, *stream, TextResponse(413, "request body too large\n"));
        s.GoAway();
      }
      return 0;
    }
    stream->request.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  // Runs once a frame is complete, so after OnHeader has seen all its fields and OnDataChunk all
  // its bytes.
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Session& s = Self(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      s.goaway_.store(true, std::memory_order_release);
      return 0;
    }
    if (frame->hd.type == NGHTTP2_PING) {
      // nghttp2 answers the peer's probes itself; an answer to ours wakes the ping loop.
      if (frame->hd.flags & NGHTTP2_FLAG_ACK) {
        // Counted before the cancel, so that the loop finds the new count when it wakes.
        s.pings_answered_.fetch_add(1, std::memory_order_acq_rel);
        s.ping_timer_.cancel();
      }
      return 0;
    }
    // The type has to be tested as well: the same flag bit means ACK on SETTINGS and PING frames.
    bool ended = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                 (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
    auto it = s.streams_.find(frame->hd.stream_id);
    if (it == s.streams_.end()) return 0;
    H2Stream& stream = *it->second;
    if (stream.channel) {
      // The head is copied into the channel's state under its lock, since `stream.response`
      // belongs to the strand and the channel's user may run elsewhere.
      bool head = !s.server_ && frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_RESPONSE;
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
    // False for trailers, which can still carry the end of the stream and so start the handler of
    // a whole-body request.
    const bool head = frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
    s.StartRequest(frame->hd.stream_id, it->second, head, ended);
    return 0;
  }

  // The last callback for a stream: it tells whoever waits on it, then drops the entry. Handlers
  // still running keep the H2Stream alive through their own shared_ptr.
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    H2Session& s = Self(user);
    auto it = s.streams_.find(id);
    if (it == s.streams_.end()) return 0;
    if (it->second->channel) {
      --s.channels_;
      it->second->channel->Change([&](H2Channel::State::Data& d) {
        d.stream_closed = true;
        // A stream that closes after the peer's END_STREAM is no error: the reader drains the
        // queue and gets EOF. An earlier error is kept.
        if (!d.in_end && !d.err) d.err = Error::Format("http2: stream error: stream ID {}; code {}", id, code);
      });
    }
    if (!s.server_ && !it->second->done) {
      s.FinishStream(*it->second, Error::Format("http2: stream error: stream ID {}; code {}", id, code));
    }
    // A handler still running for it (the client reset the stream) answers nobody.
    if (it->second->abandoned) it->second->abandoned->store(true, std::memory_order_release);
    s.streams_.erase(it);
    if (s.server_ && s.streams_.empty()) s.StreamsGone();
    return 0;
  }

  // A channel's body: nghttp2 frames the header, SendData writes the payload out of the queue.
  static ssize_t ReadChannel(nghttp2_session* session, int32_t id, uint8_t*, size_t length, uint32_t* flags,
                             nghttp2_data_source*, void* user) {
    H2Stream* stream = Find(Self(user), id);
    // This code makes nghttp2 reset the one stream; the connection goes on.
    if (!stream || !stream->channel) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    size_t n = 0;
    bool eof = false;
    std::optional<Fields> trailers;
    stream->channel->Change([&](H2Channel::State::Data& d) {
      // Only counts: the bytes stay queued until SendData takes the same number. With 20000 bytes
      // queued and a length of 16384, the first call gives 16384 and the next 3616, which is also
      // the end if out_end is set.
      n = std::min(length, d.out.Size());
      if (n == d.out.Size()) {
        eof = d.out_end;
        if (eof && d.has_trailers) trailers = d.trailers;
      }
      // Set under the same lock as the size check, so a writer that pushes right afterwards sees
      // it and resumes the stream. Set outside, a push could slip in between and the stream would
      // stay asleep.
      d.deferred = n == 0 && !eof;
    });
    if (n == 0 && !eof) return NGHTTP2_ERR_DEFERRED;
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (eof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (trailers && !trailers->empty()) {
        HeaderList list;
        for (const auto& [name, value] : *trailers) list.Add(ToLowerASCII(name), value);
        auto nv = list.Build();
        // The trailers' HEADERS frame then ends the stream, so this DATA frame must not. If the
        // submit fails, the flag stays off and the DATA frame ends it.
        if (nghttp2_submit_trailer(session, id, nv.data(), nv.size()) == 0) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      }
    }
    return static_cast<ssize_t>(n);
  }

  // A DATA frame whose payload ReadChannel left in the queue: its header, then the payload as the
  // queue's own chunks, held (with the queue) until the write loop has written them. A payload in
  // many small pieces is copied behind its header instead.
  static int SendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                      nghttp2_data_source*, void* user) {
    constexpr size_t kFrameHeader = 9;
    constexpr size_t kMaxPieces = 8;
    H2Session& s = Self(user);
    H2Stream* stream = Find(s, frame->hd.stream_id);
    if (!stream || !stream->channel) return NGHTTP2_ERR_CALLBACK_FAILURE;
    s.AddFramed(framehd, kFrameHeader);
    // nghttp2 counts the pad length byte in padlen: for 5, a byte of value 4 goes before the
    // payload and 4 zero bytes after it.
    const size_t padlen = frame->data.padlen;
    if (padlen > 0) {
      const auto pad_length = static_cast<uint8_t>(padlen - 1);
      s.AddFramed(&pad_length, 1);
    }
    // The views point into the queue's chunks, and the stream may be erased before they are
    // written, so the queue's state is held as well.
    s.held_queues_.push_back(stream->channel);
    std::span<const std::byte> views[kMaxPieces];
    size_t count = 0;
    bool copied = false;
    stream->channel->Change([&](H2Channel::State::Data& d) {
      d.out.Take(length, s.held_, [&](std::span<const std::byte> piece) {
        // The ninth piece switches to copying: the eight views collected so far are copied first,
        // to keep the byte order, then this piece and the rest directly.
        if (!copied && count == kMaxPieces) {
          copied = true;
          for (auto v : views) s.AddFramed(v.data(), v.size());
        }
        if (copied) {
          s.AddFramed(piece.data(), piece.size());
        } else {
          views[count++] = piece;
        }
      });
    });
    if (!copied) {
      for (size_t i = 0; i < count; ++i) s.pieces_.push_back({views[i].data(), 0, views[i].size()});
    }
    if (padlen > 1) s.AddFramed(std::string(padlen - 1, '\0').data(), padlen - 1);
    return 0;
  }

  // The smallest of both windows, the peer's frame limit and kMaxFrame, but at least 1, as nghttp2
  // requires. With wide windows and a peer that takes 1 MiB frames this gives 262144; with a peer
  // limit of 16384 it gives that.
  static ssize_t DataLength(nghttp2_session*, uint8_t, int32_t, int32_t session_window, int32_t stream_window,
                            uint32_t max_frame, void*) {
    return std::max<ssize_t>(1, std::min<ssize_t>({session_window, stream_window, max_frame, kMaxFrame}));
  }

  static ssize_t ReadBody(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    H2Stream* stream = Find(Self(user), id);
    if (!stream) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    size_t n = std::min(length, stream->out_body.size() - stream->sent);
    std::memcpy(buf, stream->out_body.data() + stream->sent, n);
    stream->sent += n;
    // Set in the call that copies the last byte, so no empty DATA frame follows. Empty bodies
    // never get here, because they are submitted without a provider.
    if (stream->sent == stream->out_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

void H2Session::Setup() {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Callbacks::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::OnDataChunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::OnFrame);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::OnStreamClose);
  nghttp2_session_callbacks_set_data_source_read_length_callback(callbacks, Callbacks::DataLength);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, Callbacks::SendData);
  // Received bytes are acknowledged when taken: at once for whole bodies, as a channel's reader
  // reads them for streams.
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // From here on each received DATA byte must be given back with nghttp2_session_consume, as
  // OnDataChunk and ChannelConsumed do, or the peer runs out of window.
  nghttp2_option_set_no_auto_window_update(option, 1);
  if (server_) {
    nghttp2_option_set_stream_reset_rate_limit(option, options_.stream_reset_burst, options_.stream_reset_rate);
    nghttp2_session_server_new2(&session_, callbacks, this, option);
    // The header limit is not announced: a client that respects it would fail the request
    // locally, where a 431 tells it why.
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, options_.max_concurrent_streams},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
                                         {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrame},
                                         {NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1}};
    // nghttp2 refuses a :protocol field unless the setting was sent, so it goes out only when
    // someone serves such requests.
    const size_t n = options_.extended_connect ? std::size(settings) : std::size(settings) - 1;
    // `n` cuts off the last entry, so ENABLE_CONNECT_PROTOCOL has to stay last in the array.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, n);
  } else {
    nghttp2_session_client_new2(&session_, callbacks, this, option);
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
                                         {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrame}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  }
  // Stream 0 is the connection. SETTINGS_INITIAL_WINDOW_SIZE affects streams only, so without this
  // call the connection would keep the protocol's default of 65535 bytes.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  // nghttp2 copied the options and callbacks when it created the session, so both can go now.
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
}

// Goes with SendData, since ReadChannel leaves the payload in the queue; WholeBodySource copies it
// into nghttp2's buffer.
nghttp2_data_source_read_callback ChannelBodySource() { return H2Session::Callbacks::ReadChannel; }
nghttp2_data_source_read_callback WholeBodySource() { return H2Session::Callbacks::ReadBody; }

}  // namespace ferrox::component::http::detail
