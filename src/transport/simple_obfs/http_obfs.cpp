/*
 * Makes the start of a connection look like an HTTP WebSocket upgrade, then passes bytes through
 * unchanged. The first Write puts its data behind a generated request head; Read buffers the reply
 * until the blank line, drops the head and hands out what came after it. The two directions have
 * separate flags, so each switches to pass-through on its own.
 */
#include "transport/simple_obfs/http_obfs.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "common/frame/aead.hpp"
#include "common/json/writer.hpp"
#include "common/utils/fastrand.hpp"

namespace ferrox::transport::simple_obfs {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

// A host that cannot stand in a Host header or a request target.
bool BadHost(std::string_view host) {
  if (host.empty()) return true;
  return std::any_of(host.begin(), host.end(), [](unsigned char c) {
    return c <= 0x20 || c >= 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\';
  });
}

}  // namespace

const Error& ErrResponseHeadTooLarge() {
  static const Error err = Error::Sentinel("simple-obfs: response head too large");
  return err;
}

// The payload goes straight after the head and is announced by Content-Length, which is left out
// when there is no payload.
Result<std::string> HTTPObfs::BuildRequest(std::span<const std::byte> payload) const {
  if (BadHost(host_)) return Error::Format("simple-obfs: invalid host {:?}", host_);
  std::array<std::byte, 16> key;
  common::frame::RandomBytes(key);
  std::string key64;
  common::json::AppendBase64(key64, std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
  // Swaps the two characters that differ between the standard and the URL-safe Base64 alphabet.
  std::replace(key64.begin(), key64.end(), '+', '-');
  std::replace(key64.begin(), key64.end(), '/', '_');
  // Gives 0 to 53, and minor is 0 or 1, so the User-Agent varies between curl/7.0.0 and
  // curl/7.53.1.
  const uint64_t major = (common::utils::FastRand64() >> 1) % 54;
  const uint64_t minor = common::utils::FastRand64() & 1;
  std::string req;
  req.reserve(256 + payload.size());
  fmt::format_to(std::back_inserter(req), "GET / HTTP/1.1\r\nHost: {}\r\nUser-Agent: curl/7.{}.{}\r\n",
                 port_ == "80" ? host_ : fmt::format("{}:{}", host_, port_), major, minor);
  if (!payload.empty()) fmt::format_to(std::back_inserter(req), "Content-Length: {}\r\n", payload.size());
  fmt::format_to(std::back_inserter(req), "Connection: Upgrade\r\nSec-Websocket-Key: {}\r\nUpgrade: websocket\r\n\r\n",
                 key64);
  req.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  return req;
}

Task<IoResult> HTTPObfs::Write(std::span<const std::byte> data) {
  if (!first_request_) co_return co_await inner_->Write(data);
  auto req = BuildRequest(data);
  if (!req) co_return IoResult{0, req.error()};
  // Cleared before the write, so a failed attempt is not followed by a second head; an invalid
  // host returns earlier and leaves the flag set.
  first_request_ = false;
  IoResult r = co_await inner_->Write(std::string_view(*req));
  // r.n also counts the bytes of the head, so it is capped: the caller must not be told of more
  // bytes than it passed in.
  co_return IoResult{r.err ? std::min(r.n, data.size()) : data.size(), r.err};
}

Task<IoResult> HTTPObfs::Read(std::span<std::byte> buf) {
  while (first_response_) {
    if (!held_) {
      held_ = common::buf::PooledBuffer::Get(kMaxResponseHead);
      held_begin_ = held_end_ = 0;
    }
    IoResult r = co_await inner_->Read(held_.span().subspan(held_end_));
    // The terminator may be split between two reads, so the search steps back 3 bytes. With 100
    // bytes held that end in its first three characters, it starts at 97 and finds the match once
    // the last one arrives.
    const size_t searched_from = held_end_ >= 3 ? held_end_ - 3 : 0;
    held_end_ += r.n;
    std::string_view seen(reinterpret_cast<const char*>(held_.data()), held_end_);
    // Checked before the error, so a head completed by a read that also reports an error is still
    // accepted.
    if (auto end = seen.find(kHeadEnd, searched_from); end != std::string_view::npos) {
      first_response_ = false;
      held_begin_ = end + kHeadEnd.size();
      break;
    }
    if (r.err) {
      // A head cut short is an error of its own, not the end of the stream.
      Error err = r.err.IsEOF() ? Error::UnexpectedEOF() : r.err;
      // After a timeout or a cancellation the partial head is kept, and a later Read continues
      // from held_end_; other errors give the buffer back.
      if (!r.err.IsTimeout() && !r.err.IsKind(ErrorKind::kCanceled)) held_.reset();
      co_return IoResult{0, err};
    }
    if (held_end_ == held_.size()) {
      held_.reset();
      co_return IoResult{0, ErrResponseHeadTooLarge()};
    }
  }
  if (held_) {
    // Body bytes that arrived together with the head are served first, over several calls if buf
    // is small, before the inner connection is read again.
    if (held_begin_ < held_end_) {
      size_t n = std::min(buf.size(), held_end_ - held_begin_);
      std::memcpy(buf.data(), held_.data() + held_begin_, n);
      held_begin_ += n;
      if (held_begin_ == held_end_) held_.reset();
      co_return IoResult{n, {}};
    }
    held_.reset();
  }
  co_return co_await inner_->Read(buf);
}

}  // namespace ferrox::transport::simple_obfs
