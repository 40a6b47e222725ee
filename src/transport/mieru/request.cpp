/*
 * Writes and reads the SOCKS5-style exchange that opens a session, then carries datagrams over a
 * byte stream. One end sends what EncodeRequest builds and waits in ReadReply; the other takes it
 * with ReadRequest and answers with SuccessReply. PacketConn needs a stream that stands at the
 * start of a frame, so the request and the reply must have been read off first. Its two directions
 * share only the stream: ReadFrom holds its lock through the whole frame because it works in a
 * shared buffer, while WriteTo builds its frame in a local one.
 */
#include "transport/mieru/request.hpp"

#include <cstring>

#include "common/net/read_full.hpp"

namespace ferrox::transport::mieru {

namespace {

constexpr uint8_t kVersion = 5;
constexpr std::byte kFrameStart{0x00};
constexpr std::byte kFrameEnd{0xff};
// The largest value the 2-byte length field can state. It bounds the SOCKS5 datagram header and
// the payload together.
constexpr size_t kMaxDatagramFrame = 65535;

// A datagram address off the wire: an IP endpoint, or a name with its port.
std::optional<common::net::Addr> DatagramAddr(const socks5::Addr& a) {
  if (a.Type() != socks5::kAtypDomainName) return a.UDPAddr();
  const auto& b = a.Bytes();
  // The layout is type, name length, name, port with the high byte first. For a 4-byte name and
  // port 443, the name fills b[2..5] and the port is b[6] = 01 and b[7] = bb.
  const size_t len = b[1];
  const auto port = static_cast<uint16_t>((b[2 + len] << 8) | b[3 + len]);
  return common::net::Addr("udp", std::string(reinterpret_cast<const char*>(b.data() + 2), len), port);
}

}  // namespace

std::vector<std::byte> EncodeRequest(uint8_t command, const socks5::Addr& target) {
  std::vector<std::byte> out{std::byte{kVersion}, std::byte{command}, std::byte{0}};
  const auto addr = target.AsBytes();
  out.insert(out.end(), addr.begin(), addr.end());
  return out;
}

Task<Result<Request>> ReadRequest(common::net::Conn& conn) {
  std::array<std::byte, 3> head;
  if (IoResult r = co_await common::net::ReadFull(conn, head); r.err) co_return r.err;
  if (std::to_integer<uint8_t>(head[0]) != kVersion) co_return socks5::ErrVersion();
  CO_TRY(auto target, co_await socks5::ReadAddr(conn));
  co_return Request{std::to_integer<uint8_t>(head[1]), std::move(target)};
}

std::span<const std::byte> SuccessReply() {
  // The six bytes without an initialiser are zero, which makes the address and port of address
  // type 1. Static storage keeps the returned span valid after the call.
  static constexpr std::array<std::byte, 10> kReply{std::byte{kVersion}, std::byte{0}, std::byte{0}, std::byte{1}};
  return kReply;
}

Task<Error> ReadReply(common::net::Conn& conn) {
  std::array<std::byte, 3> head;
  if (IoResult r = co_await common::net::ReadFull(conn, head); r.err) co_return r.err;
  if (std::to_integer<uint8_t>(head[0]) != kVersion) co_return socks5::ErrVersion();
  if (const auto code = std::to_integer<uint8_t>(head[1]); code != 0) {
    co_return Error::Format("server returned socks5 error code {}", code);
  }
  // Read to move the stream past the reply; the address itself is dropped and only the outcome is
  // returned.
  auto bound = co_await socks5::ReadAddr(conn);
  co_return bound.error();
}

Task<PacketConn::ReadFromResult> PacketConn::ReadFrom(std::span<std::byte> buf) {
  auto guard = co_await read_mu_.ScopedLock();
  if (!guard) co_return ReadFromResult{0, {}, Error::Canceled()};
  std::array<std::byte, 3> head;
  if (IoResult r = co_await common::net::ReadFull(*stream_, head); r.err) co_return ReadFromResult{0, {}, r.err};
  if (head[0] != kFrameStart) co_return ReadFromResult{0, {}, Error::New("mieru: bad datagram frame marker")};
  const size_t len = (std::to_integer<size_t>(head[1]) << 8) | std::to_integer<size_t>(head[2]);
  // One byte more than the stated length, so the end marker comes with the same read, even for a
  // length of 0.
  frame_.resize(len + 1);
  if (IoResult r = co_await common::net::ReadFull(*stream_, frame_); r.err) co_return ReadFromResult{0, {}, r.err};
  if (frame_.back() != kFrameEnd) co_return ReadFromResult{0, {}, Error::New("mieru: bad datagram frame marker")};
  auto packet = socks5::DecodeUDPPacket(std::span(reinterpret_cast<const uint8_t*>(frame_.data()), len));
  if (!packet) co_return ReadFromResult{0, {}, packet.error()};
  auto from = DatagramAddr(packet->addr);
  if (!from) co_return ReadFromResult{0, {}, Error::New("mieru: datagram without an address")};
  // The whole frame has already left the stream, so the tail of a cut datagram is lost and the
  // next call starts at a new frame.
  const size_t n = std::min(buf.size(), packet->payload.size());
  if (n) std::memcpy(buf.data(), packet->payload.data(), n);
  co_return ReadFromResult{n, std::move(*from), {}};
}

Task<IoResult> PacketConn::WriteTo(std::span<const std::byte> data, const common::net::Addr& to) {
  socks5::Addr addr = socks5::ParseAddrToSocksAddr(to);
  if (addr.empty()) co_return IoResult{0, Error::New("mieru: datagram address not supported")};
  auto packet = socks5::EncodeUDPPacket(addr, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  if (!packet) co_return IoResult{0, packet.error()};
  // Must come before the length is written: the two byte casts would drop the higher bits of a
  // larger size, and the reader would lose the frame boundary.
  if (packet->size() > kMaxDatagramFrame) co_return IoResult{0, Error::New("mieru: datagram too large")};
  std::vector<std::byte> frame;
  frame.reserve(packet->size() + 4);
  frame.push_back(kFrameStart);
  frame.push_back(std::byte(packet->size() >> 8));
  frame.push_back(std::byte(packet->size()));
  const auto body = std::as_bytes(std::span(*packet));
  frame.insert(frame.end(), body.begin(), body.end());
  frame.push_back(kFrameEnd);
  auto guard = co_await write_mu_.ScopedLock();
  if (!guard) co_return IoResult{0, Error::Canceled()};
  IoResult r = co_await stream_->Write(frame);
  // Counts the caller's bytes, not the header and markers around them.
  co_return IoResult{r.err ? 0 : data.size(), r.err};
}

}  // namespace ferrox::transport::mieru
