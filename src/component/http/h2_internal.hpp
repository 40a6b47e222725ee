// What the HTTP/2 session's two halves share: the whole-body exchanges and the session itself
// (h2_session.cpp), and the streaming exchanges (h2_channel.cpp). Not for use outside them.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "base/text.hpp"
#include "common/buf/buffer.hpp"
#include "common/runtime/wait_queue.hpp"
#include "component/http/h2_session.hpp"

namespace ferrox::component::http::detail {

inline const Error& ErrConnectionClosed() {
  static const Error e = Error::Sentinel("http2: client connection lost");
  return e;
}

// Fields HTTP/2 forbids (RFC 9113 8.2.2); the Host field becomes :authority.
inline bool ConnectionSpecific(std::string_view lower) {
  for (std::string_view f :
       {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "host", "content-length"}) {
    if (lower == f) return true;
  }
  return false;
}

// Name-value pairs kept alive until nghttp2 has copied them (it copies at submit).
class HeaderList {
 public:
  void Add(std::string name, std::string value) { store_.emplace_back(std::move(name), std::move(value)); }
  std::vector<nghttp2_nv> Build() const {
    std::vector<nghttp2_nv> nv;
    nv.reserve(store_.size());
    for (const auto& [n, v] : store_) {
      nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    return nv;
  }

 private:
  std::vector<std::pair<std::string, std::string>> store_;
};

// A request's pseudo-header fields and its fields allowed in HTTP/2; a Host field is the authority.
inline HeaderList RequestHeaders(const Request& request, std::string scheme, std::string authority, std::string path) {
  HeaderList headers;
  headers.Add(":method", request.method);
  // A plain CONNECT names only its target (RFC 9113 8.5); the extended form is an ordinary request
  // with the protocol added (RFC 8441).
  const bool plain_connect = request.method == "CONNECT" && request.protocol.empty();
  if (!plain_connect) headers.Add(":scheme", std::move(scheme));
  if (auto host = request.headers.Get("host")) authority = std::string(*host);
  headers.Add(":authority", std::move(authority));
  if (!plain_connect) headers.Add(":path", std::move(path));
  if (!request.protocol.empty()) headers.Add(":protocol", request.protocol);
  for (const auto& [name, value] : request.headers) {
    std::string lower = ToLowerASCII(name);
    if (!ConnectionSpecific(lower)) headers.Add(std::move(lower), value);
  }
  return headers;
}

// A channel's sender waits while more than this is queued for nghttp2.
constexpr size_t kChannelMark = 256 * 1024;
// A channel's reader hands the window it opened back to the session in steps of this (and
// whenever it has taken all there was).
constexpr size_t kCreditStep = 128 * 1024;

// A stream body's bytes in pooled chunks: copied in behind the last one, or a caller's buffer taken
// over whole; read out from the front, emptied chunks going back to the pool.
class ChunkQueue {
 public:
  static constexpr size_t kChunk = 64 * 1024;
  void Append(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
      if (chunks_.empty() || chunks_.back().FreeLen() == 0) chunks_.push_back(common::buf::Buffer::NewSize(kChunk));
      auto w = chunks_.back().Write(bytes);
      size_ += w.n;
      bytes = bytes.subspan(w.n);
    }
  }
  void Append(std::string_view text) { Append(std::as_bytes(std::span(text.data(), text.size()))); }
  // Takes `chunk` over (its data; a borrowed one is copied).
  void Push(common::buf::Buffer& chunk) {
    if (chunk.IsEmpty()) return;
    if (!chunk.Managed()) {
      Append(chunk.Bytes());
      chunk.Release();
      return;
    }
    size_ += chunk.Len();
    chunks_.push_back(std::move(chunk));
  }
  // Moves up to out.size() bytes from the front into `out`.
  size_t Read(std::span<std::byte> out) {
    size_t n = 0;
    while (n < out.size() && !chunks_.empty()) {
      n += chunks_.front().Read(out.subspan(n));
      if (chunks_.front().IsEmpty()) chunks_.pop_front();
    }
    size_ -= n;
    return n;
  }
  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  // Takes the leading `n` bytes (at most Size()) without copying them: `visit` sees them piece by
  // piece. Chunks emptied go to `spent`, whose holding keeps the pieces valid; a chunk taken in part
  // stays in front, its bytes valid as long as the queue (nothing else takes from it meanwhile).
  template <typename Visit>
  void Take(size_t n, std::vector<common::buf::Buffer>& spent, Visit visit) {
    size_ -= n;
    while (n > 0) {
      common::buf::Buffer& front = chunks_.front();
      const size_t k = std::min(n, front.Len());
      visit(std::span<const std::byte>(front.Bytes().first(k)));
      n -= k;
      if (k == front.Len()) {
        spent.push_back(std::move(front));
        chunks_.pop_front();
      } else {
        front.Advance(k);
      }
    }
  }

 private:
  std::deque<common::buf::Buffer> chunks_;
  size_t size_ = 0;
};

inline const Error& ErrStreamClosed() {
  static const Error e = Error::Sentinel("http2: stream closed");
  return e;
}

struct H2Channel::State {
  struct Data {
    ChunkQueue in;
    size_t unflowed = 0;  // of in's bytes, received before HTTP/2 (no window to open for them)
    size_t credit = 0;    // bytes read whose window is not yet opened again
    bool in_end = false;
    ChunkQueue out;
    bool out_end = false;
    bool deferred = false;  // nghttp2 waits for a resume to ask for more of `out`
    bool has_trailers = false;
    Fields trailers;
    bool head_ready = false;
    Response head;
    bool stream_closed = false;
    Error err;
    bool closed = false;  // by its owner
  };
  common::runtime::detail::WaitQueue<Data> q;
  const bool server;
  explicit State(bool server) : server(server) {}

  // Waits until `ready` holds (a change wakes every waiter, which then checks again), or the wait
  // is cancelled.
  template <typename Ready>
  Task<void> Until(Ready ready) {
    while (!q.With([&](Data& d) { return ready(d); })) {
      if (!co_await q.Wait(ready)) co_return;
    }
  }

  template <typename F>
  void Change(F f) {
    q.Release([&](Data& d, size_t parked) {
      f(d);
      return parked;
    });
  }
};

struct H2Stream {
  // Server: the request being received. Client: the response being received.
  Request request;
  Response response;
  size_t header_bytes = 0;
  bool header_too_large = false;
  bool body_too_large = false;
  bool answered = false;
  // What we send as body, and how much of it went out.
  std::string out_body;
  size_t sent = 0;
  // Client: completion.
  bool done = false;
  Error err;
  std::unique_ptr<asio::steady_timer> wake;
  // Set for a streaming exchange: its bodies flow through a channel.
  std::shared_ptr<H2Channel::State> channel;
  // Server: the request's abandoned flag (Request::abandoned), set when the stream closes.
  std::shared_ptr<std::atomic<bool>> abandoned;
};

// A server stream for `request`, its abandoned flag handed to the request.
inline std::shared_ptr<H2Stream> NewServerStream(Request request) {
  auto stream = std::make_shared<H2Stream>();
  stream->abandoned = std::make_shared<std::atomic<bool>>(false);
  request.abandoned = stream->abandoned;
  stream->request = std::move(request);
  return stream;
}

// The data sources of a streaming exchange's body (either side) and of a whole one.
nghttp2_data_source_read_callback ChannelBodySource();
nghttp2_data_source_read_callback WholeBodySource();

}  // namespace ferrox::component::http::detail
