/*
 * Carries UDP payloads and single commands over a QUIC connection, and reads commands back from
 * streams. SendUdp builds one Packet and, by relay mode and version, puts it on its own
 * unidirectional stream, in one datagram or in several fragments. For receiving, IsUniStream tells
 * the stream kinds apart, ReadWhole collects a stream up to its end, and ReadConnect takes just
 * the Connect off a stream.
 */
#include "transport/tuic/relay.hpp"

#include "common/net/read_full.hpp"
#include "common/utils/fastrand.hpp"
#include "transport/quic/stream.hpp"

namespace ferrox::transport::tuic {

namespace {

constexpr size_t kMaxUdpPayload = 65535;

Task<Error> SendFragments(const quic::ConnectionPtr& conn, const Packet& p, size_t fragment) {
  auto frags = Fragment(p, fragment);
  if (!frags) co_return frags.error();
  std::vector<std::byte> buf;
  for (const Packet& f : *frags) {
    buf.clear();
    AppendPacket(buf, f);
    if (Error e = co_await conn->SendDatagram(buf)) co_return e;
  }
  co_return Error{};
}

}  // namespace

Task<Error> SendOnUniStream(const quic::ConnectionPtr& conn, std::span<const std::byte> bytes) {
  auto s = co_await conn->OpenStream(true);
  if (!s) co_return s.error();
  IoResult w = co_await (*s)->Write(bytes);
  // The write side is closed even after a failed write, whose error takes precedence; the end of
  // the stream is what lets a reader such as ReadWhole finish.
  Error fin = (*s)->CloseWrite();
  co_return w.err ? w.err : fin;
}

Task<Error> SendUdp(const AssocWriter& w, std::span<const std::byte> payload, const common::net::Addr& addr) {
  if (w.version == kVersion5 && payload.size() > kMaxUdpPayload) {
    co_return Error::Format("tuic: datagram of {} bytes is too large", payload.size())
        .WithPayload(quic::DatagramTooLarge{kMaxUdpPayload});
  }
  auto target = NewAddressNetAddr(addr);
  if (!target) co_return target.error();
  Packet p;
  p.version = w.version;
  p.assoc_id = w.assoc_id;
  // The fragments of this payload share the id, also when they are cut again below; a different
  // frag_total then makes DeFragger::Feed drop what it held of the first cut.
  p.pkt_id = static_cast<uint16_t>(common::utils::FastRand64());
  p.addr = std::move(*target);
  p.data.assign(payload.begin(), payload.end());
  std::vector<std::byte> buf;
  // A stream has no datagram limit, so this mode neither checks max_relay_packet nor fragments.
  if (w.mode == RelayMode::kQuic) {
    AppendPacket(buf, p);
    co_return co_await SendOnUniStream(w.conn, buf);
  }
  if (w.version == kVersion4) {
    if (payload.size() > w.max_relay_packet) {
      co_return Error::Format("tuic: datagram of {} bytes is too large", payload.size())
          .WithPayload(quic::DatagramTooLarge{w.max_relay_packet});
    }
    AppendPacket(buf, p);
    co_return co_await w.conn->SendDatagram(buf);
  }
  Error e;
  if (payload.size() > w.max_relay_packet) {
    e = co_await SendFragments(w.conn, p, w.max_relay_packet);
  } else {
    AppendPacket(buf, p);
    e = co_await w.conn->SendDatagram(buf);
  }
  // The path holds less than the relay size promised: fragment to what it holds, once.
  if (const auto* limit = e.Payload<quic::DatagramTooLarge>()) {
    // Without this check the subtraction below could wrap or give a fragment size of 0; a limit of
    // 1200 leaves 1200 - 27 = 1173 data bytes.
    if (limit->max <= kDatagramOverhead) {
      co_return Error::Wrap("tuic: no room for a fragment in a datagram", e);
    }
    e = co_await SendFragments(w.conn, p, limit->max - kDatagramOverhead);
  }
  co_return e;
}

Task<Result<std::vector<std::byte>>> ReadWhole(common::net::Conn& stream, size_t limit) {
  std::vector<std::byte> out;
  std::array<std::byte, 4096> buf;
  for (;;) {
    IoResult r = co_await stream.Read(buf);
    // Bytes are kept before the error is looked at, so data that comes together with EOF is not
    // lost.
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    if (out.size() > limit) co_return Error::Format("tuic: a stream of more than {} bytes", limit);
    if (r.err) {
      if (r.err.IsEOF()) co_return out;
      co_return r.err;
    }
  }
}

bool IsUniStream(const common::net::Conn& s) {
  const auto* q = dynamic_cast<const quic::Stream*>(&s);
  // Bit 0x2 of a QUIC stream id marks a unidirectional stream: ids 2 and 3 are, 0 and 1 are not.
  return q && (q->StreamId() & 0x2) != 0;
}

}  // namespace ferrox::transport::tuic

namespace ferrox::transport::tuic {

// Reads exactly the Connect and no byte more, because what follows on the stream is the caller's
// data. For a.com in version 5 that is 3 bytes, the length byte 5, then 5 + 2 for name and port:
// 11 in all.
Task<Result<std::pair<Head, Address>>> ReadConnect(common::net::Conn& stream) {
  // Head and address type first; the rest of the address is then of known length.
  std::vector<std::byte> bytes(3);
  IoResult r = co_await common::net::ReadFull(stream, bytes);
  if (r.err) co_return r.err;
  const uint8_t version = std::to_integer<uint8_t>(bytes[0]);
  size_t rest = 2;  // the port
  switch (std::to_integer<uint8_t>(bytes[2])) {
    case kAddrDomain: {
      std::byte len;
      r = co_await common::net::ReadFull(stream, std::span(&len, 1));
      if (r.err) co_return r.err;
      bytes.push_back(len);
      rest += std::to_integer<size_t>(len);
      break;
    }
    case kAddrIPv4: rest += 4; break;
    case kAddrIPv6: rest += 16; break;
    case kAddrNone:
      if (version != kVersion4) rest = 0;
      break;
    default: break;
  }
  const size_t have = bytes.size();
  bytes.resize(have + rest);
  r = co_await common::net::ReadFull(stream, std::span(bytes).subspan(have));
  if (r.err) co_return r.err;
  SpanReader sr(bytes);
  Head h = *ReadHead(sr);
  auto a = ReadConnectWithHead(h, sr);
  if (!a) co_return a.error();
  co_return std::make_pair(h, std::move(*a));
}

}  // namespace ferrox::transport::tuic
