/*
 * Encodes and decodes the TCP request and response and the UDP message. The stream readers take
 * exactly the bytes of each field, so whatever follows a message stays in the stream for the
 * proxied connection. Lengths from the peer are checked against their limits before memory is
 * allocated for them. The UDP side works on whole datagrams in memory, and its parsed data is a
 * view into the input, which must outlive it.
 */
#include "transport/hysteria/v2/protocol.hpp"

#include <cstring>

#include "common/net/read_full.hpp"
#include "common/utils/fastrand.hpp"
#include "transport/hysteria/defrag.hpp"
#include "transport/quic/varint.hpp"

namespace ferrox::transport::hysteria::v2 {

namespace {

std::span<const std::byte> AsBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

void AppendText(std::vector<std::byte>& out, std::string_view s) {
  auto b = AsBytes(s);
  out.insert(out.end(), b.begin(), b.end());
}

Task<Result<std::string>> ReadText(common::net::Conn& conn, size_t n) {
  // Allocates `n` bytes up front, so callers must bound `n` first.
  std::string s(n, '\0');
  auto r = co_await common::net::ReadFull(conn, std::as_writable_bytes(std::span(s.data(), s.size())));
  if (r.err) co_return r.err;
  co_return s;
}

// Reads a varint length no greater than `max` and that many bytes.
Task<Result<std::string>> ReadLengthPrefixed(common::net::Conn& conn, size_t max, std::string_view what) {
  auto n = co_await ReadVarint(conn);
  if (!n) co_return n.error();
  // Checked as 64 bits and before the read, so a huge length is refused without allocating or
  // narrowing it.
  if (*n > max) co_return Error::Format("hysteria: {} length {} too large", what, *n);
  co_return co_await ReadText(conn, static_cast<size_t>(*n));
}

}  // namespace

void AppendVarint(std::vector<std::byte>& out, uint64_t v) { quic::PutVarint(out, v); }

bool ReadVarint(std::span<const std::byte>& in, uint64_t& out) {
  // Takes the varint off the front of `in`, so the caller continues with the bytes behind it.
  auto v = quic::TakeVarint(in);
  if (!v) return false;
  out = *v;
  return true;
}

Task<Result<uint64_t>> ReadVarint(common::net::Conn& conn) {
  std::array<std::byte, 8> b{};
  auto r = co_await common::net::ReadFull(conn, std::span(b).first(1));
  if (r.err) co_return r.err;
  // The top two bits of a QUIC varint's first byte give its size of 1, 2, 4 or 8 bytes. Reading
  // that byte alone first avoids taking bytes of the next field.
  const size_t len = quic::VarintSizeOf(b[0]);
  if (len > 1) {
    r = co_await common::net::ReadFull(conn, std::span(b).subspan(1, len - 1));
    if (r.err) co_return r.err;
  }
  std::span<const std::byte> in(b.data(), len);
  uint64_t v = 0;
  // The result needs no check, as `in` holds exactly the `len` bytes the first byte called for.
  ReadVarint(in, v);
  co_return v;
}

std::string RandomPadding(size_t lo, size_t hi) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // `hi` must be greater than `lo`, since equal bounds would divide by zero. For 64 and 512 the
  // remainder is 0 to 447, giving lengths 64 to 511.
  std::string s(lo + common::utils::FastRand64() % (hi - lo), '\0');
  for (auto& c : s) c = kAlphabet[common::utils::FastRand64() % kAlphabet.size()];
  return s;
}

std::vector<std::byte> EncodeTcpRequest(std::string_view address, std::string_view padding) {
  std::vector<std::byte> out;
  // The type 0x401 takes two bytes, 44 01. With the address "a.com:80" the length byte 08 and the
  // eight characters follow, then the padding in the same form.
  AppendVarint(out, kTcpRequestType);
  AppendVarint(out, address.size());
  AppendText(out, address);
  AppendVarint(out, padding.size());
  AppendText(out, padding);
  return out;
}

Task<Result<std::string>> ReadTcpRequest(common::net::Conn& conn) {
  auto addr = co_await ReadVarint(conn);
  if (!addr) co_return addr.error();
  if (*addr == 0 || *addr > kMaxAddressLength) co_return Error::Format("hysteria: bad address length {}", *addr);
  auto text = co_await ReadText(conn, static_cast<size_t>(*addr));
  if (!text) co_return text.error();
  // The padding is dropped, but it has to be read so that the stream stands at the first payload
  // byte.
  auto padding = co_await ReadLengthPrefixed(conn, kMaxPaddingLength, "padding");
  if (!padding) co_return padding.error();
  co_return std::move(*text);
}

std::vector<std::byte> EncodeTcpResponse(bool ok, std::string_view message, std::string_view padding) {
  std::vector<std::byte> out;
  out.push_back(std::byte{ok ? uint8_t{0} : uint8_t{1}});
  AppendVarint(out, message.size());
  AppendText(out, message);
  AppendVarint(out, padding.size());
  AppendText(out, padding);
  return out;
}

Task<Result<TcpResponse>> ReadTcpResponse(common::net::Conn& conn) {
  std::array<std::byte, 1> status{};
  auto r = co_await common::net::ReadFull(conn, status);
  if (r.err) co_return r.err;
  auto message = co_await ReadLengthPrefixed(conn, kMaxMessageLength, "message");
  if (!message) co_return message.error();
  // Read even when the status reports failure, and discarded; an error here fails the whole
  // response.
  auto padding = co_await ReadLengthPrefixed(conn, kMaxPaddingLength, "padding");
  if (!padding) co_return padding.error();
  co_return TcpResponse{status[0] == std::byte{0}, std::move(*message)};
}

size_t UdpHeaderSize(std::string_view address) { return 8 + quic::VarintSize(address.size()) + address.size(); }

void AppendUdpMessage(std::vector<std::byte>& out, const UdpMessage& m) {
  // Most significant byte first, matching the shifts in ParseUdpMessage.
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::byte>(m.session >> (8 * i)));
  out.push_back(static_cast<std::byte>(m.packet_id >> 8));
  out.push_back(static_cast<std::byte>(m.packet_id));
  out.push_back(std::byte{m.frag_id});
  out.push_back(std::byte{m.frag_count});
  AppendVarint(out, m.address.size());
  AppendText(out, m.address);
  out.insert(out.end(), m.data.begin(), m.data.end());
}

std::optional<UdpMessage> ParseUdpMessage(std::span<const std::byte> in) {
  if (in.size() < 8) return std::nullopt;
  // Captures `in` by reference, so these indexes hold only until `in` is moved past the fixed
  // fields below.
  auto u8 = [&](size_t i) { return std::to_integer<uint8_t>(in[i]); };
  UdpMessage m;
  m.session = uint32_t{u8(0)} << 24 | uint32_t{u8(1)} << 16 | uint32_t{u8(2)} << 8 | u8(3);
  m.packet_id = static_cast<uint16_t>(u8(4) << 8 | u8(5));
  m.frag_id = u8(6);
  m.frag_count = u8(7);
  in = in.subspan(8);
  uint64_t len = 0;
  // The order matters: ReadVarint first moves `in` past the length, then the size is compared with
  // what remains. Using <= also rejects a message with no data after the address.
  if (!ReadVarint(in, len) || len == 0 || len > kMaxAddressLength || in.size() <= len) return std::nullopt;
  m.address.assign(reinterpret_cast<const char*>(in.data()), static_cast<size_t>(len));
  m.data = in.subspan(static_cast<size_t>(len));
  return m;
}

std::vector<std::vector<std::byte>> EncodeUdpDatagrams(const UdpMessage& m, size_t max_datagram) {
  std::vector<std::vector<std::byte>> out;
  const size_t header = UdpHeaderSize(m.address);
  if (header + m.data.size() <= max_datagram) {
    UdpMessage whole = m;
    // An unfragmented message has fixed values here, whatever the caller put in these fields.
    whole.packet_id = 0, whole.frag_id = 0, whole.frag_count = 1;
    AppendUdpMessage(out.emplace_back(), whole);
    return out;
  }
  // Without this the subtraction below would wrap, or leave no room for data in any fragment.
  if (max_datagram <= header) return out;
  // Every fragment repeats the full header. With a limit of 1200 and a 19-byte header, 1181 bytes
  // remain, so 3000 bytes of data become pieces of 1181, 1181 and 638.
  const auto pieces = SplitFragments(m.data, max_datagram - header);
  if (pieces.empty()) return out;
  UdpMessage f = m;
  // One ID for all pieces lets the receiver group them, while `frag_id` counts from 0 to give
  // their order.
  f.packet_id = NewPacketId();
  f.frag_count = static_cast<uint8_t>(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    f.frag_id = static_cast<uint8_t>(i);
    f.data = pieces[i];
    AppendUdpMessage(out.emplace_back(), f);
  }
  return out;
}

}  // namespace ferrox::transport::hysteria::v2
