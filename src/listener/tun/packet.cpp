/*
 * Reads and edits raw IPv4 and IPv6 packets in place. Parse checks the headers and returns a
 * PacketView of offsets; Rewrite, EchoRequestToReply and ChecksumsValid index by those offsets
 * without checking them again, so a view goes only with the packet it was parsed from or an equal
 * copy. Edits collect the difference between old and new words in a ChecksumDelta and fold it into
 * the stored checksum. BuildUDP instead writes a packet from nothing and sums it in full. No state
 * is kept between calls.
 */
#include "listener/tun/packet.hpp"

namespace ferrox::listener::tun {

namespace {

uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The IPv6 extension headers that may stand between the fixed header and the transport header.
bool IsExtension(uint8_t next) { return next == 0 || next == 43 || next == 60; }

// RFC 1624 eqn. 3 over a list of changed 16-bit words: HC' = ~(~HC + ~m + m').
struct ChecksumDelta {
  // Left unfolded while words are added. Two IPv6 addresses and two ports are 18 words, each
  // adding at most 2 * 0xffff, so 32 bits are ample.
  uint32_t sum = 0;
  // Reads the old bytes, so it must run before they are overwritten. Lengths are even: an odd last
  // byte would be left out.
  void Replace(const uint8_t* old_bytes, const uint8_t* new_bytes, size_t len) {
    for (size_t i = 0; i + 1 < len; i += 2) {
      sum += static_cast<uint16_t>(~Load16(old_bytes + i));
      sum += Load16(new_bytes + i);
    }
  }
  void Apply(uint8_t* field, bool udp) const {
    const uint16_t old = Load16(field);
    if (udp && old == 0) return;  // IPv4 UDP without a checksum stays without one
    // Example: an echo type word going from 0x0800 to 0 gives sum 0xf7ff. With a field of 0x1234,
    // 0xedcb + 0xf7ff = 0x1e5ca folds to 0xe5cb, and its complement 0x1a34 is the new checksum.
    uint16_t v = static_cast<uint16_t>(~ChecksumFold(static_cast<uint16_t>(~old) + sum));
    // Zero would read as "no checksum"; 0xffff is the same value in ones' complement arithmetic.
    if (udp && v == 0) v = 0xffff;
    Store16(field, v);
  }
  // A field holding an uncomplemented partial sum takes the delta as it is.
  void ApplyPartial(uint8_t* field) const { Store16(field, ChecksumFold(Load16(field) + sum)); }
};

}  // namespace

// An IPv4-mapped IPv6 address is stored as plain IPv4. The twelve bytes IPv4 leaves over stay
// zero, which equality relies on because it compares all sixteen.
RawIP RawIP::From(const common::net::IPAddr& ip) {
  RawIP r;
  const common::net::IPAddr u = ip.Unmap();
  r.v6 = u.Is6();
  std::memcpy(r.b.data(), u.data(), u.size());
  return r;
}

common::net::IPAddr RawIP::ToIPAddr() const { return common::net::IPAddr::FromSlice(b.data(), size()); }

// An odd last byte counts as the high half of a word padded with zero, so when sums are chained
// through `sum`, every part but the last must have an even length. 65535 bytes of data add less
// than 2^31, so a whole packet fits without folding on the way.
uint32_t ChecksumAdd(std::span<const uint8_t> data, uint32_t sum) {
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += Load16(data.data() + i);
  if (i < data.size()) sum += static_cast<uint32_t>(data[i]) << 8;
  return sum;
}

// One pass may not be enough: 0x1ffff becomes 0x10000, and only the second pass gives 1.
uint16_t ChecksumFold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

std::optional<PacketView> Parse(std::span<const uint8_t> p) {
  if (p.empty()) return std::nullopt;
  PacketView v;
  v.version = p[0] >> 4;
  size_t off = 0;
  if (v.version == 4) {
    if (p.size() < 20) return std::nullopt;
    const size_t ihl = static_cast<size_t>(p[0] & 0x0f) * 4;
    v.length = Load16(&p[2]);
    // From here on v.length bounds the header checks, and it never exceeds the bytes at hand.
    if (ihl < 20 || v.length < ihl || v.length > p.size()) return std::nullopt;
    // Fragments carry no (or only part of a) transport header: the stack reassembles them first.
    if ((Load16(&p[6]) & 0x3fff) != 0) return std::nullopt;
    v.proto = p[9];
    std::memcpy(v.src.ip.b.data(), &p[12], 4);
    std::memcpy(v.dst.ip.b.data(), &p[16], 4);
    off = ihl;
  } else if (v.version == 6) {
    if (p.size() < 40) return std::nullopt;
    v.length = 40 + static_cast<size_t>(Load16(&p[4]));
    if (v.length > p.size()) return std::nullopt;
    v.src.ip.v6 = v.dst.ip.v6 = true;
    std::memcpy(v.src.ip.b.data(), &p[8], 16);
    std::memcpy(v.dst.ip.b.data(), &p[24], 16);
    uint8_t next = p[6];
    off = 40;
    while (IsExtension(next)) {
      if (off + 8 > v.length) return std::nullopt;
      next = p[off];
      // The length byte counts 8-byte units beyond the first, so 0 means 8 bytes and 2 means 24.
      // The result may lie past the packet's end; the next round or l4len catches that.
      off += (static_cast<size_t>(p[off + 1]) + 1) * 8;
    }
    if (next == 44) return std::nullopt;  // fragment header
    v.proto = next;
  } else {
    return std::nullopt;
  }
  v.l4 = off;
  // An offset past the end gives 0 rather than wrapping round, and then every protocol's minimum
  // length refuses the packet.
  const size_t l4len = v.length >= off ? v.length - off : 0;
  switch (v.proto) {
    case kProtoTCP: {
      if (l4len < 20) return std::nullopt;
      const size_t doff = static_cast<size_t>(p[off + 12] >> 4) * 4;
      if (doff < 20 || doff > l4len) return std::nullopt;
      v.src.port = Load16(&p[off]);
      v.dst.port = Load16(&p[off + 2]);
      v.tcp_flags = p[off + 13];
      v.payload = off + doff;
      break;
    }
    case kProtoUDP: {
      if (l4len < 8) return std::nullopt;
      const size_t ulen = Load16(&p[off + 4]);
      if (ulen < 8 || ulen > l4len) return std::nullopt;
      v.src.port = Load16(&p[off]);
      v.dst.port = Load16(&p[off + 2]);
      v.payload = off + 8;
      v.length = off + ulen;  // trailing bytes past the UDP length are not the datagram's
      break;
    }
    case kProtoICMP:
    case kProtoICMPv6:
      if (l4len < 8) return std::nullopt;
      // ICMP belongs to IPv4 and ICMPv6 to IPv6; a packet that mixes them is refused.
      if ((v.proto == kProtoICMP) != (v.version == 4)) return std::nullopt;
      break;
    default:
      return std::nullopt;
  }
  return v;
}

void Rewrite(std::span<uint8_t> p, const PacketView& v, const Endpoint& src, const Endpoint& dst,
             bool partial_checksum) {
  const size_t alen = v.version == 4 ? 4 : 16;
  uint8_t* src_field = v.version == 4 ? &p[12] : &p[8];
  uint8_t* dst_field = v.version == 4 ? &p[16] : &p[24];
  // Both the IPv4 header checksum and the transport checksum cover the addresses, so one delta
  // serves both. All deltas are taken before the new bytes are copied in at the end.
  ChecksumDelta addrs;
  addrs.Replace(src_field, src.ip.b.data(), alen);
  addrs.Replace(dst_field, dst.ip.b.data(), alen);
  uint8_t* l4 = &p[v.l4];
  uint8_t ports[4];
  Store16(ports, src.port);
  Store16(ports + 2, dst.port);
  const bool udp = v.proto == kProtoUDP;
  // The checksum sits at byte 6 of a UDP header and byte 16 of a TCP header.
  uint8_t* check = l4 + (udp ? 6 : 16);
  if (partial_checksum) {
    // The ports are not part of the pseudo header, so they must stay out of this sum.
    addrs.ApplyPartial(check);
  } else {
    ChecksumDelta transport = addrs;  // the pseudo header holds the addresses
    transport.Replace(l4, ports, 4);
    transport.Apply(check, udp && v.version == 4);
  }
  if (v.version == 4) addrs.Apply(&p[10], false);
  std::memcpy(src_field, src.ip.b.data(), alen);
  std::memcpy(dst_field, dst.ip.b.data(), alen);
  std::memcpy(l4, ports, 4);
}

size_t BuildUDP(std::span<uint8_t> out, const Endpoint& src, const Endpoint& dst, std::span<const uint8_t> payload) {
  const bool v6 = src.ip.v6;
  const size_t ih = v6 ? 40 : 20;
  const size_t total = ih + 8 + payload.size();
  // The payload limit keeps the whole packet within 65535 bytes: 65507 bytes of payload for IPv4,
  // 65487 for IPv6. A larger payload also returns 0, however big `out` is.
  if (out.size() < total || payload.size() > 65535 - 8 - ih) return 0;
  uint8_t* p = out.data();
  // Both checksum fields must be zero while the sums over them are taken, and fields not set below
  // stay zero.
  std::memset(p, 0, ih + 8);
  const uint16_t ulen = static_cast<uint16_t>(8 + payload.size());
  uint32_t pseudo = 0;
  if (v6) {
    p[0] = 0x60;
    Store16(p + 4, ulen);
    p[6] = kProtoUDP;
    p[7] = 64;
    std::memcpy(p + 8, src.ip.b.data(), 16);
    std::memcpy(p + 24, dst.ip.b.data(), 16);
    pseudo = ChecksumAdd({p + 8, 32});
  } else {
    p[0] = 0x45;
    Store16(p + 2, static_cast<uint16_t>(total));
    p[6] = 0x40;  // don't fragment
    p[8] = 64;
    p[9] = kProtoUDP;
    std::memcpy(p + 12, src.ip.b.data(), 4);
    std::memcpy(p + 16, dst.ip.b.data(), 4);
    Store16(p + 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({p, 20}))));
    pseudo = ChecksumAdd({p + 12, 8});
  }
  // The addresses are already summed; protocol and UDP length complete the pseudo header.
  pseudo += kProtoUDP + ulen;
  uint8_t* u = p + ih;
  Store16(u, src.port);
  Store16(u + 2, dst.port);
  Store16(u + 4, ulen);
  if (!payload.empty()) std::memcpy(u + 8, payload.data(), payload.size());
  uint16_t c = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({u, ulen}, pseudo)));
  Store16(u + 6, c == 0 ? 0xffff : c);
  return total;
}

bool EchoRequestToReply(std::span<uint8_t> p, const PacketView& v) {
  uint8_t* icmp = &p[v.l4];
  const uint8_t request = v.version == 4 ? 8 : 128;
  const uint8_t reply = v.version == 4 ? 0 : 129;
  // Refused before anything is changed, so the caller keeps the packet intact.
  if (icmp[0] != request || icmp[1] != 0) return false;
  // The type is the high byte of the first word; swapping the addresses leaves every sum alone.
  ChecksumDelta d;
  const uint8_t old_word[2] = {request, 0};
  const uint8_t new_word[2] = {reply, 0};
  d.Replace(old_word, new_word, 2);
  d.Apply(icmp + 2, false);
  icmp[0] = reply;
  uint8_t* s = v.version == 4 ? &p[12] : &p[8];
  uint8_t* t = v.version == 4 ? &p[16] : &p[24];
  std::swap_ranges(s, s + (v.version == 4 ? 4 : 16), t);
  if (v.version == 4) p[8] = 64;  // a fresh TTL, as a host answering would send
  else p[7] = 64;
  if (v.version == 4) {
    // The TTL is part of the IPv4 header checksum: recompute it over the header.
    Store16(&p[10], 0);
    Store16(&p[10], static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({p.data(), v.l4}))));
  }
  return true;
}

// Sums each range with its checksum field included: a correct one folds to 0xffff, so nothing has
// to be zeroed or copied.
bool ChecksumsValid(std::span<const uint8_t> p, const PacketView& v) {
  if (v.version == 4 && ChecksumFold(ChecksumAdd(p.first(v.l4))) != 0xffff) return false;
  if (v.proto == kProtoUDP && v.version == 4 && p[v.l4 + 6] == 0 && p[v.l4 + 7] == 0) return true;
  uint32_t pseudo = 0;
  // ICMP for IPv4 has no pseudo header; ICMPv6, like TCP and UDP, does.
  if (v.proto != kProtoICMP) {
    pseudo = v.version == 4 ? ChecksumAdd(p.subspan(12, 8)) : ChecksumAdd(p.subspan(8, 32));
    pseudo += v.proto + static_cast<uint32_t>(v.length - v.l4);
  }
  return ChecksumFold(ChecksumAdd(p.subspan(v.l4, v.length - v.l4), pseudo)) == 0xffff;
}

}  // namespace ferrox::listener::tun
