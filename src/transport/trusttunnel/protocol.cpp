/*
 * Encodes and decodes what a tunnel carries besides plain TCP bytes: the Basic credentials and the
 * UDP frames, whose integers are big-endian and whose addresses fill 16 bytes. A frame starts with
 * a 32-bit length that counts what follows it. Client frames add an application name between the
 * addresses and the payload; server frames have none. The header builders leave the payload to the
 * caller, while ReadFrameFrom takes a whole frame off the stream.
 */
#include "transport/trusttunnel/protocol.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/text.hpp"
#include "common/buf/buffer.hpp"
#include "common/convert/base64.hpp"
#include "common/net/read_full.hpp"
#include "constant/version.hpp"

namespace ferrox::transport::trusttunnel {

using common::net::Addr;
using common::net::IPAddr;

std::string TcpUserAgent() { return fmt::format("windows {}/{}", kAppName, constant::kVersion); }

// IPv4 goes into the last four bytes after twelve zeros, without the ff ff marker of the
// IPv4-mapped form. An address that is neither kind leaves all sixteen bytes zero.
void Put16(const IPAddr& ip, std::span<std::byte, 16> out) {
  std::fill(out.begin(), out.end(), std::byte{0});
  if (ip.Is6()) {
    std::memcpy(out.data(), ip.As16Bytes().data(), 16);
  } else if (ip.Is4()) {
    auto b = ip.As4Bytes();
    std::memcpy(out.data() + 12, b.data(), 4);
  }
}

// Reverses Put16, reading twelve leading zeros as IPv4. The exception is fifteen zeros and a 1,
// which stays the IPv6 loopback. Since the two forms overlap, the all-zero IPv6 address comes back
// as the IPv4 one.
IPAddr Parse16(std::span<const std::byte, 16> in) {
  const bool zero_prefix = std::all_of(in.begin(), in.begin() + 12, [](std::byte b) { return b == std::byte{0}; });
  const bool one = in[12] == std::byte{0} && in[13] == std::byte{0} && in[14] == std::byte{0} && in[15] == std::byte{1};
  if (zero_prefix && !one) {
    return IPAddr::V4(std::to_integer<uint8_t>(in[12]), std::to_integer<uint8_t>(in[13]),
                      std::to_integer<uint8_t>(in[14]), std::to_integer<uint8_t>(in[15]));
  }
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), in.data(), 16);
  return IPAddr::V6(b);
}

std::string BasicAuth(std::string_view user, std::string_view password) {
  std::string plain = fmt::format("{}:{}", user, password);
  return "Basic " + common::convert::Base64Encode(plain, common::convert::Base64Alphabet::kStd);
}

// The scheme matches in any letter case. The split is at the first colon, so "u:a:b" gives user
// "u" and password "a:b"; a user name with a colon of its own would not survive the round trip.
std::optional<std::pair<std::string, std::string>> ParseBasicAuth(std::string_view value) {
  constexpr std::string_view kPrefix = "basic ";
  if (value.size() < kPrefix.size() || ToLowerASCII(value.substr(0, kPrefix.size())) != kPrefix) return std::nullopt;
  auto decoded = common::convert::Base64Decode(value.substr(kPrefix.size()), common::convert::Base64Alphabet::kStd);
  if (!decoded) return std::nullopt;
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

const Error& ErrOnlyIP() {
  static const Error e = Error::Sentinel("only support IP");
  return e;
}

namespace {

void PutU32(std::byte* out, uint32_t v) {
  out[0] = std::byte(v >> 24);
  out[1] = std::byte(v >> 16);
  out[2] = std::byte(v >> 8);
  out[3] = std::byte(v);
}
void PutU16(std::byte* out, uint16_t v) {
  out[0] = std::byte(v >> 8);
  out[1] = std::byte(v);
}
uint32_t GetU32(const std::byte* in) {
  // Each byte is widened to unsigned 32 bits before the shift; in a signed int a high first byte
  // would run into the sign bit.
  return (std::to_integer<uint32_t>(in[0]) << 24) | (std::to_integer<uint32_t>(in[1]) << 16) |
         (std::to_integer<uint32_t>(in[2]) << 8) | std::to_integer<uint32_t>(in[3]);
}
uint16_t GetU16(const std::byte* in) {
  return static_cast<uint16_t>((std::to_integer<unsigned>(in[0]) << 8) | std::to_integer<unsigned>(in[1]));
}

// Needs 18 readable bytes at `at`: the address and then the port.
Addr ReadAddr(const std::byte* at) {
  IPAddr ip = Parse16(std::span<const std::byte, 16>(at, 16));
  return Addr::Udp({ip, GetU16(at + 16)});
}

Error InvalidLength(uint32_t length) { return Error::Format("invalid udp length: {}", length); }

}  // namespace

const Error& ErrPayloadTooLarge() {
  static const Error e = Error::Sentinel("udp payload too large");
  return e;
}

Result<std::vector<std::byte>> ClientFrameHeader(const Addr& destination, size_t payload_size) {
  // A destination without an IP, such as a host name, is refused, as the frame has room for
  // addresses only.
  const auto* ip = destination.IP();
  if (!ip) return ErrOnlyIP();
  if (payload_size > kMaxPayload) return ErrPayloadTooLarge();
  // The name's length travels in one byte, hence the cut at 255.
  const size_t name = std::min<size_t>(kAppName.size(), 255);
  std::vector<std::byte> out(kClientHeaderSize + name);
  // 37 is the fixed part after the length field, bytes 4 to 40. A payload of 100 with a 6-byte
  // name gives 143.
  PutU32(out.data(), static_cast<uint32_t>(payload_size + name + 37));
  // Source address and port stay zero.
  Put16(ip->addr, std::span<std::byte, 16>(out.data() + 22, 16));
  PutU16(out.data() + 38, ip->port);
  out[40] = std::byte(name);
  std::memcpy(out.data() + kClientHeaderSize, kAppName.data(), name);
  return out;
}

Result<std::vector<std::byte>> ServerFrameHeader(const Addr& source, size_t payload_size) {
  const auto* ip = source.IP();
  if (!ip) return ErrOnlyIP();
  if (payload_size > kMaxPayload) return ErrPayloadTooLarge();
  std::vector<std::byte> out(kServerHeaderSize);
  // A payload of 100 gives 136. Only the source is filled in; the bytes from 22 on stay zero from
  // the vector's construction.
  PutU32(out.data(), static_cast<uint32_t>(payload_size + 36));
  Put16(ip->addr, std::span<std::byte, 16>(out.data() + 4, 16));
  PutU16(out.data() + 20, ip->port);
  return out;
}

Result<FrameHead> DecodeClientHeader(std::span<const std::byte, kClientHeaderSize> head) {
  const uint32_t length = GetU32(head.data());
  const size_t name = std::to_integer<size_t>(head[40]);
  // Keeps the unsigned subtraction below from wrapping: length 40 with a 6-byte name is short of
  // 43 and fails, while 143 leaves a payload of 100. The payload has no upper bound here;
  // ReadFrameFrom holds it against the buffer.
  if (length < name + 37) return InvalidLength(length);
  return FrameHead{ReadAddr(head.data() + 22), name, length - name - 37};
}

Result<FrameHead> DecodeServerHeader(std::span<const std::byte, kServerHeaderSize> head) {
  const uint32_t length = GetU32(head.data());
  if (length < 36) return InvalidLength(length);
  return FrameHead{ReadAddr(head.data() + 4), 0, length - 36};
}

Task<Result<ReadFrame>> ReadFrameFrom(common::net::Conn& stream, std::span<std::byte> buf, bool from_client) {
  // Sized for the client header; a server header fills just the front of it.
  std::array<std::byte, kClientHeaderSize> head{};
  const size_t head_size = from_client ? kClientHeaderSize : kServerHeaderSize;
  if (auto r = co_await common::net::ReadFull(stream, std::span(head).first(head_size)); r.err) co_return r.err;
  FrameHead frame;
  if (from_client) {
    // The name goes before the length is judged: a reader past it stays on the frame boundary
    // when it is the length that is wrong.
    const size_t name = std::to_integer<size_t>(head[40]);
    if (name > 0) {
      // 255 bytes hold any name a one-byte length can announce. The name is read and dropped.
      std::array<std::byte, 255> skip;
      if (auto r = co_await common::net::ReadFull(stream, std::span(skip).first(name)); r.err) co_return r.err;
    }
    auto decoded = DecodeClientHeader(head);
    if (!decoded) co_return decoded.error();
    frame = std::move(*decoded);
  } else {
    auto decoded = DecodeServerHeader(std::span<const std::byte, kServerHeaderSize>(head.data(), kServerHeaderSize));
    if (!decoded) co_return decoded.error();
    frame = std::move(*decoded);
  }
  // Tested before any payload is read, so nothing is written past `buf`. After this error the
  // stream stands at the payload and not at the next header.
  if (frame.payload > buf.size()) co_return common::buf::ErrShortBuffer();
  // An empty datagram is a valid frame and comes back with a size of 0 and its address.
  if (frame.payload > 0) {
    if (auto r = co_await common::net::ReadFull(stream, buf.first(frame.payload)); r.err) co_return r.err;
  }
  co_return ReadFrame{frame.payload, std::move(frame.addr)};
}

}  // namespace ferrox::transport::trusttunnel
