/*
 * Writes and parses what frames a logical stream: the request at its start and the status that
 * answers it. The Append functions build bytes in the caller's buffer and do no I/O, so they can
 * travel with the first payload. The Read functions take exactly their own bytes from the
 * connection and leave what follows to the next reader.
 */
#include "transport/mux/stream_request.hpp"

#include <array>

#include "common/net/read_full.hpp"

namespace ferrox::transport::mux {

namespace net = common::net;

namespace {
constexpr std::byte kStatusOk{0}, kStatusError{1};
// A failure message longer than this is refused rather than buffered.
constexpr uint64_t kMaxMessage = 65536;
}  // namespace

// The flags go out high byte first: 0x0102 becomes 01 02.
void AppendStreamRequest(const StreamRequest& request, std::vector<std::byte>& out) {
  out.push_back(static_cast<std::byte>(request.flags >> 8));
  out.push_back(static_cast<std::byte>(request.flags));
  auto dest = request.destination.AsBytes();
  out.insert(out.end(), dest.begin(), dest.end());
}

Task<Result<StreamRequest>> ReadStreamRequest(net::Conn& conn) {
  auto fail = [](const Error& e) { return Error::Wrap("read multiplex stream request", e); };
  std::array<std::byte, 2> flags;
  if (auto r = co_await net::ReadFull(conn, flags); r.err) co_return fail(r.err);
  auto dest = co_await socks5::ReadAddr(conn);
  if (!dest) co_return fail(dest.error());
  co_return StreamRequest{static_cast<uint16_t>(static_cast<uint16_t>(flags[0]) << 8 | static_cast<uint16_t>(flags[1])),
                          std::move(*dest)};
}

void AppendStatusOk(std::vector<std::byte>& out) { out.push_back(kStatusOk); }

void AppendStatusError(std::string_view message, std::vector<std::byte>& out) {
  out.push_back(kStatusError);
  // Seven bits per byte, lowest first, the top bit marking that more follow: a length of 300
  // becomes AC 02.
  for (uint64_t n = message.size();; n >>= 7) {  // unsigned LEB128
    if (n < 0x80) {
      out.push_back(static_cast<std::byte>(n));
      break;
    }
    out.push_back(static_cast<std::byte>((n & 0x7f) | 0x80));
  }
  auto bytes = std::as_bytes(std::span(message));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// An empty error means the server accepted. A refusal comes back as an error too, carrying the
// server's text.
Task<Error> ReadStatus(net::Conn& conn) {
  std::array<std::byte, 1> b;
  if (auto r = co_await net::ReadFull(conn, b); r.err) co_return r.err;
  if (b[0] == kStatusOk) co_return Error{};
  if (b[0] != kStatusError) co_return Error::Format("unexpected multiplex stream status {}", static_cast<uint8_t>(b[0]));
  uint64_t len = 0;
  for (int shift = 0;; shift += 7) {
    // The status byte has been read by now, so an end of stream here is a truncated message, not a
    // clean end.
    if (auto r = co_await net::ReadFull(conn, b); r.err) co_return r.err.IsEOF() ? Error::UnexpectedEOF() : r.err;
    len |= static_cast<uint64_t>(static_cast<uint8_t>(b[0]) & 0x7f) << shift;
    if (!(static_cast<uint8_t>(b[0]) & 0x80)) break;
    // The ninth byte has shift 56 and must be the last, which keeps the length within 63 bits.
    if (shift >= 56) co_return Error::New("multiplex stream status: message length too long");
  }
  if (len > kMaxMessage) co_return Error::Format("multiplex stream status: message of {} bytes", len);
  std::string message(len, '\0');
  if (auto r = co_await net::ReadFull(conn, std::as_writable_bytes(std::span(message))); r.err) {
    co_return r.err.IsEOF() ? Error::UnexpectedEOF() : r.err;
  }
  co_return Error::New("remote error: " + message);
}

}  // namespace ferrox::transport::mux
