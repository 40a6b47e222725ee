/*
 * Encodes and parses the version 1 messages: hellos, requests and responses on streams, and UDP
 * messages in datagrams. Integers are big-endian, and text follows a 16-bit length. Stream readers
 * take a fixed-size head first, then as much text as it announces, so they consume nothing beyond
 * their message. For UDP, EncodeUdpDatagrams splits a packet that does not fit and
 * AppendUdpMessage lays out each piece, which ParseUdpMessage reads back on the other side.
 */
#include "transport/hysteria/v1/protocol.hpp"

#include <array>

#include "common/net/read_full.hpp"
#include "transport/hysteria/defrag.hpp"

namespace ferrox::transport::hysteria::v1 {

namespace {

// Appends the low `bytes` bytes of `v`, highest first: 0x1234 in 2 bytes becomes 0x12 0x34. Higher
// bits are dropped silently, so callers check or clamp lengths beforehand.
void Put(std::vector<std::byte>& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::byte>(v >> (8 * i)));
}
void PutText(std::vector<std::byte>& out, std::string_view s) {
  auto b = std::as_bytes(std::span(s.data(), s.size()));
  out.insert(out.end(), b.begin(), b.end());
}
// Reads without a bounds check; the caller must ensure that off + bytes lies within `in`.
uint64_t Get(std::span<const std::byte> in, size_t off, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | std::to_integer<uint8_t>(in[off + i]);
  return v;
}

// Callers pass a length decoded from two bytes, which limits the allocation to 65535. A length of
// 0 gives an empty string without touching the connection.
Task<Result<std::string>> ReadText(common::net::Conn& conn, size_t n) {
  std::string s(n, '\0');
  if (n > 0) {
    auto r = co_await common::net::ReadFull(conn, std::as_writable_bytes(std::span(s.data(), s.size())));
    if (r.err) co_return r.err;
  }
  co_return s;
}

// Reads `N` fixed bytes.
template <size_t N>
Task<Result<std::array<std::byte, N>>> ReadFixed(common::net::Conn& conn) {
  std::array<std::byte, N> b{};
  auto r = co_await common::net::ReadFull(conn, b);
  if (r.err) co_return r.err;
  co_return b;
}

Error TooLong(std::string_view what) { return Error::Format("hysteria: {} longer than 65535 bytes", what); }

}  // namespace

// An overlong auth is refused rather than cut, since a shortened credential would be a different
// one.
Result<std::vector<std::byte>> EncodeClientHello(uint64_t send_bps, uint64_t recv_bps, std::string_view auth) {
  if (auth.size() > 0xffff) return TooLong("auth");
  std::vector<std::byte> out;
  out.push_back(std::byte{kProtocolVersion});
  Put(out, send_bps, 8);
  Put(out, recv_bps, 8);
  Put(out, auth.size(), 2);
  PutText(out, auth);
  return out;
}

std::vector<std::byte> EncodeServerHello(const ServerHello& h) {
  std::vector<std::byte> out;
  out.push_back(std::byte{h.ok ? uint8_t{1} : uint8_t{0}});
  Put(out, h.send_bps, 8);
  Put(out, h.recv_bps, 8);
  // A long message is cut to 65535 bytes instead of failing. The length field and the text use the
  // same limit; if they differed, the reader would lose its place in the stream.
  Put(out, std::min<size_t>(h.message.size(), 0xffff), 2);
  PutText(out, std::string_view(h.message).substr(0, 0xffff));
  return out;
}

Task<Result<ServerHello>> ReadServerHello(common::net::Conn& conn) {
  // 19 bytes are the fixed part: 1 for the status, 8 + 8 for the rates and 2 for the message
  // length at offset 17.
  auto head = co_await ReadFixed<19>(conn);
  if (!head) co_return head.error();
  ServerHello h{(*head)[0] == std::byte{1}, Get(*head, 1, 8), Get(*head, 9, 8), {}};
  auto msg = co_await ReadText(conn, Get(*head, 17, 2));
  if (!msg) co_return msg.error();
  h.message = std::move(*msg);
  co_return h;
}

Task<Result<ClientHello>> ReadClientHello(common::net::Conn& conn) {
  auto head = co_await ReadFixed<19>(conn);
  if (!head) co_return head.error();
  // The version byte is returned as received, so judging it is left to the caller.
  ClientHello h{std::to_integer<uint8_t>((*head)[0]), Get(*head, 1, 8), Get(*head, 9, 8), {}};
  auto auth = co_await ReadText(conn, Get(*head, 17, 2));
  if (!auth) co_return auth.error();
  h.auth = std::move(*auth);
  co_return h;
}

Result<std::vector<std::byte>> EncodeClientRequest(const ClientRequest& r) {
  if (r.host.size() > 0xffff) return TooLong("host");
  std::vector<std::byte> out;
  out.push_back(std::byte{r.udp ? uint8_t{1} : uint8_t{0}});
  Put(out, r.host.size(), 2);
  PutText(out, r.host);
  Put(out, r.port, 2);
  return out;
}

// The port follows a host of variable length, so the request takes three reads: flag and length,
// host, port.
Task<Result<ClientRequest>> ReadClientRequest(common::net::Conn& conn) {
  auto head = co_await ReadFixed<3>(conn);
  if (!head) co_return head.error();
  ClientRequest r{(*head)[0] == std::byte{1}, {}, 0};
  auto host = co_await ReadText(conn, Get(*head, 1, 2));
  if (!host) co_return host.error();
  r.host = std::move(*host);
  auto port = co_await ReadFixed<2>(conn);
  if (!port) co_return port.error();
  r.port = static_cast<uint16_t>(Get(*port, 0, 2));
  co_return r;
}

std::vector<std::byte> EncodeServerResponse(const ServerResponse& r) {
  std::vector<std::byte> out;
  out.push_back(std::byte{r.ok ? uint8_t{1} : uint8_t{0}});
  Put(out, r.udp_session, 4);
  Put(out, std::min<size_t>(r.message.size(), 0xffff), 2);
  PutText(out, std::string_view(r.message).substr(0, 0xffff));
  return out;
}

Task<Result<ServerResponse>> ReadServerResponse(common::net::Conn& conn) {
  // 1 status byte, 4 for the session id and 2 for the message length at offset 5.
  auto head = co_await ReadFixed<7>(conn);
  if (!head) co_return head.error();
  ServerResponse r{(*head)[0] == std::byte{1}, static_cast<uint32_t>(Get(*head, 1, 4)), {}};
  auto msg = co_await ReadText(conn, Get(*head, 5, 2));
  if (!msg) co_return msg.error();
  r.message = std::move(*msg);
  co_return r;
}

// Writes lengths as 16-bit fields without checking them; EncodeUdpDatagrams does so before
// calling.
void AppendUdpMessage(std::vector<std::byte>& out, const UdpMessage& m) {
  Put(out, m.session, 4);
  Put(out, m.host.size(), 2);
  PutText(out, m.host);
  Put(out, m.port, 2);
  Put(out, m.msg_id, 2);
  out.push_back(std::byte{m.frag_id});
  out.push_back(std::byte{m.frag_count});
  Put(out, m.data.size(), 2);
  out.insert(out.end(), m.data.begin(), m.data.end());
}

// The host is copied, but m.data is a view into `in`, so the datagram must outlive the parsed
// message.
Result<UdpMessage> ParseUdpMessage(std::span<const std::byte> in) {
  static const Error kShort = Error::New("hysteria: short UDP message");
  UdpMessage m;
  if (in.size() < 6) return kShort;
  m.session = static_cast<uint32_t>(Get(in, 0, 4));
  const size_t host = Get(in, 4, 2);
  // The 8 bytes after the host are port, message id, fragment id, fragment count and data length
  // (2 + 2 + 1 + 1 + 2). A 9-byte host thus needs at least 23 bytes, and its data starts at offset
  // 23.
  if (in.size() < 6 + host + 8) return kShort;
  m.host.assign(reinterpret_cast<const char*>(in.data() + 6), host);
  size_t off = 6 + host;
  m.port = static_cast<uint16_t>(Get(in, off, 2));
  m.msg_id = static_cast<uint16_t>(Get(in, off + 2, 2));
  m.frag_id = std::to_integer<uint8_t>(in[off + 4]);
  m.frag_count = std::to_integer<uint8_t>(in[off + 5]);
  const size_t len = Get(in, off + 6, 2);
  off += 8;
  // The length must match exactly: trailing bytes are refused just like missing ones.
  if (in.size() - off != len) return Error::New(std::string(kErrInvalidDataLength));
  m.data = in.subspan(off);
  return m;
}

Result<std::vector<std::vector<std::byte>>> EncodeUdpDatagrams(const UdpMessage& m, size_t max_datagram) {
  if (m.host.size() > 0xffff || m.data.size() > 0xffff) return TooLong("UDP message");
  std::vector<std::vector<std::byte>> out;
  const size_t header = m.HeaderSize();
  if (header + m.data.size() <= max_datagram) {
    UdpMessage whole = m;
    // A packet that fits is sent as fragment 0 of 1 with id 0, whatever the caller had set in
    // those fields.
    whole.msg_id = 0, whole.frag_id = 0, whole.frag_count = 1;
    AppendUdpMessage(out.emplace_back(), whole);
    return out;
  }
  // Guards the subtraction below, which would wrap or leave no space for data. With a limit of
  // 1200 and a 23-byte header, each piece may carry 1177 bytes.
  if (max_datagram <= header) return Error::New("hysteria: no room for UDP data beside the header");
  const auto pieces = SplitFragments(m.data, max_datagram - header);
  if (pieces.empty()) return Error::New("hysteria: UDP packet needs more than 255 fragments");
  UdpMessage f = m;
  // One id is drawn per packet and shared by its fragments, so the receiver can tell which pieces
  // belong together. Each fragment repeats the full header, host included.
  f.msg_id = NewPacketId();
  f.frag_count = static_cast<uint8_t>(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    f.frag_id = static_cast<uint8_t>(i);
    f.data = pieces[i];
    AppendUdpMessage(out.emplace_back(), f);
  }
  return out;
}

}  // namespace ferrox::transport::hysteria::v1
