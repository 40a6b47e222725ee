/*
 * Serves one HTTP/2 connection by passing bytes between the socket and an nghttp2 session. Receive
 * runs the callbacks, which gather each request in its Stream and note the ids of finished ones;
 * AnswerReady runs the routes for those ids and queues the replies; TakeOutput collects the frames
 * to write, pulling bodies through ReadBody. One coroutine does all this in turn, so nothing is
 * read from the socket while a route runs.
 */
#include <nghttp2/nghttp2.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "helper/service/http/sessions.hpp"
#include "helper/service/hub/routes.hpp"

namespace ferrox::helper::service::http {
namespace {

namespace beast = boost::beast;
using boost::asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr uint32_t kMaxConcurrentStreams = 100;

struct Stream {
  hub::Request request;
  std::string status;
  std::string content_type;
  std::string content_length;
  std::string body;
  // Bytes of `body` already handed to nghttp2; never more than its size, so the subtraction in
  // ReadBody cannot wrap.
  size_t sent = 0;
};

// One server session. nghttp2 parses and frames; this class feeds it the socket's bytes, answers
// each request once its stream has ended, and writes what nghttp2 wants sent.
class Http2Connection {
 public:
  // The session copies the callbacks, so their object is freed here. It also keeps `this` for
  // them, so the connection must stay at its address. The settings are only queued and leave with
  // the first TakeOutput.
  Http2Connection() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, OnDataChunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnStreamClose);
    nghttp2_session_server_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  }
  ~Http2Connection() { nghttp2_session_del(session_); }
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  // Feeds received bytes; false when the session failed.
  bool Receive(const void* data, size_t size) {
    ssize_t n = nghttp2_session_mem_recv(session_, static_cast<const uint8_t*>(data), size);
    return n >= 0;
  }

  // Answers the requests whose streams have ended; blocks while a route waits for an engine.
  void AnswerReady() {
    std::vector<int32_t> ready = std::move(ready_);
    ready_.clear();
    for (int32_t id : ready) {
      auto it = streams_.find(id);
      // The client may have reset the stream after its request ended but within the same received
      // bytes; OnStreamClose has then dropped it.
      if (it == streams_.end()) continue;
      Stream& stream = *it->second;
      hub::Reply reply = hub::HandleRequest(stream.request);
      stream.status = std::to_string(reply.status);
      stream.content_type = std::move(reply.content_type);
      // Taken before the body is moved away, and for HEAD too, whose reply states a length without
      // a body.
      stream.content_length = std::to_string(reply.body.size());
      if (stream.request.method != "HEAD") stream.body = std::move(reply.body);
      nghttp2_nv headers[] = {Header(":status", stream.status), Header("content-type", stream.content_type),
                              Header("content-length", stream.content_length)};
      nghttp2_data_provider provider{};
      provider.read_callback = ReadBody;
      bool has_body = !stream.body.empty();
      // Without a provider the headers end the stream, as a HEAD or empty reply needs. With one,
      // nghttp2 calls ReadBody later, from TakeOutput, so the body has to stay in the Stream until
      // then.
      nghttp2_submit_response(session_, id, headers, std::size(headers), has_body ? &provider : nullptr);
    }
  }

  // Everything nghttp2 has to send now; empty when nothing.
  bool TakeOutput(std::string& out) {
    out.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      // Zero can also mean that the client's flow-control window is used up; the rest of a body
      // follows once a window update has been received.
      if (n == 0) return true;
      // nghttp2 keeps these bytes only until the next send call, hence the copy.
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
  }

  bool Done() const { return !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_); }

 private:
  static Http2Connection& Self(void* user) { return *static_cast<Http2Connection*>(user); }

  static nghttp2_nv Header(std::string_view name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
  }

  Stream* Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    // Trailers are HEADERS frames too, of another category; a new Stream for them would wipe the
    // request gathered so far.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      Self(user).streams_[frame->hd.stream_id] = std::make_unique<Stream>();
    }
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    Stream* stream = Self(user).Find(frame->hd.stream_id);
    if (!stream) return 0;
    std::string_view key(reinterpret_cast<const char*>(name), namelen);
    std::string text(reinterpret_cast<const char*>(value), valuelen);
    hub::Request& request = stream->request;
    if (key == ":method") {
      request.method = std::move(text);
    } else if (key == ":path") {
      request.target = std::move(text);
    } else if (key == ":authority") {
      request.host = std::move(text);
    } else if (key == "host") {
      // Pseudo-header fields come before the others, so an :authority is already in place here and
      // wins.
      if (!request.host) request.host = std::move(text);
    } else if (key == "origin") {
      request.origin = std::move(text);
    } else if (key == "content-type") {
      request.content_type = std::move(text);
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    Stream* stream = Self(user).Find(id);
    if (!stream || stream->request.body_error) return 0;
    hub::Request& request = stream->request;
    // A body of exactly kMaxBody passes. With 10 bytes of room left, a chunk of 11 discards all
    // that was held; the request still reaches the routes when its stream ends, with body_error
    // set.
    if (request.body.size() + len > hub::kMaxBody) {
      // The rest of this body is dropped as it arrives (flow control still credits it).
      request.body_error = "body limit exceeded";
      request.body.clear();
      request.body.shrink_to_fit();
      return 0;
    }
    request.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    bool request_frame = frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA;
    // The flag is on the HEADERS frame when there is no body or when trailers end it, otherwise on
    // the last DATA frame. Only the id is noted here, so the route runs outside nghttp2's receive
    // call.
    if (request_frame && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && Self(user).Find(frame->hd.stream_id)) {
      Self(user).ready_.push_back(frame->hd.stream_id);
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    Self(user).streams_.erase(id);
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source*, void* user) {
    Stream* stream = Self(user).Find(id);
    if (!stream) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    // For a body of 20000 bytes and a length of 16384, the first call gives 16384 bytes and the
    // second the other 3616, with the end flag.
    size_t n = std::min(length, stream->body.size() - stream->sent);
    std::memcpy(buf, stream->body.data() + stream->sent, n);
    stream->sent += n;
    if (stream->sent == stream->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::unique_ptr<Stream>> streams_;
  std::vector<int32_t> ready_;
};

}  // namespace

Task<void> ServeHttp2(tcp::socket& socket, beast::flat_buffer& buffer) {
  Http2Connection connection;
  if (!connection.Receive(buffer.data().data(), buffer.size())) co_return;
  buffer.consume(buffer.size());
  std::string output;
  std::array<char, 8192> input;
  for (;;) {
    // Answering comes before reading because the caller's buffer may already hold a whole request,
    // and its client may send nothing more until it has the reply. Done is asked only after the
    // write, so that last frames still go out.
    connection.AnswerReady();
    if (!connection.TakeOutput(output)) co_return;
    if (!output.empty()) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(output), kAwait);
      if (ec) co_return;
    }
    if (connection.Done()) co_return;
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(input), kAwait);
    if (ec || !connection.Receive(input.data(), n)) co_return;
  }
}

}  // namespace ferrox::helper::service::http
