/*
 * Encodes and decodes the commands of TUIC versions 4 and 5, converts addresses between the wire,
 * SOCKS and socket forms, and splits and rejoins version 5 packets. A receiver calls ReadHead
 * first and hands the Head to the matching reader, which checks the type and lets the version pick
 * the layout. The Append functions write the same layouts in the same order, so a change on one
 * side needs its twin on the other. Apart from DeFragger, which keeps partial packets under its
 * mutex, the code holds no changing state between calls.
 */
#include "transport/tuic/protocol.hpp"

#include <cstring>

#include "common/frame/blake3.hpp"

namespace ferrox::transport::tuic {

namespace {

constexpr std::chrono::seconds kFragmentLife(10);

// Wire integers are big-endian: 0x1234 goes out as 12 then 34, which is how SpanReader::U16 puts
// them back together.
void PutU16(std::vector<std::byte>& out, uint16_t v) {
  out.push_back(std::byte(v >> 8));
  out.push_back(std::byte(v & 0xff));
}

void PutU32(std::vector<std::byte>& out, uint32_t v) {
  PutU16(out, static_cast<uint16_t>(v >> 16));
  PutU16(out, static_cast<uint16_t>(v & 0xffff));
}

void PutHead(std::vector<std::byte>& out, uint8_t version, uint8_t type) {
  out.push_back(std::byte{version});
  out.push_back(std::byte{type});
}

}  // namespace

std::string CommandTypeText(uint8_t type, uint8_t version) {
  switch (type) {
    case kAuthenticate: return "Authenticate";
    case kConnect: return "Connect";
    case kPacket: return "Packet";
    case kDissociate: return "Dissociate";
    case kHeartbeat: return "Heartbeat";
    case kResponse:
      if (version == kVersion4) return "Response";
      break;
    default: break;
  }
  return fmt::format("UnknowCommand: {:#x}", type);
}

Error ErrCommandType(uint8_t type, uint8_t version) {
  return Error::New("error command type: " + CommandTypeText(type, version));
}

const Error& ErrTooManyOpenStreams() {
  static const Error e = Error::Sentinel("tuic: too many open streams");
  return e;
}

// ---------------------------------------------------------------------------------------------

std::string Address::String() const {
  const std::string port_text = std::to_string(port);
  // The first byte of a domain is its length, skipped here; the empty check keeps size() - 1 from
  // wrapping around.
  if (type == kAddrDomain && !addr.empty()) {
    return common::net::JoinHostPort(
        std::string_view(reinterpret_cast<const char*>(addr.data()) + 1, addr.size() - 1), port_text);
  }
  if (auto u = UdpAddr()) return u->String();
  return common::net::JoinHostPort("", port_text);
}

std::optional<common::net::Addr> Address::UdpAddr() const {
  if ((type == kAddrIPv4 && addr.size() == 4) || (type == kAddrIPv6 && addr.size() == 16)) {
    auto ip = common::net::IPAddr::FromSlice(reinterpret_cast<const uint8_t*>(addr.data()), addr.size());
    return common::net::Addr::Udp(common::net::AddrPort{ip, port});
  }
  return std::nullopt;
}

socks5::Addr Address::ToSocks() const {
  std::vector<uint8_t> b;
  switch (type) {
    case kAddrDomain: b.push_back(socks5::kAtypDomainName); break;
    case kAddrIPv4: b.push_back(socks5::kAtypIPv4); break;
    case kAddrIPv6: b.push_back(socks5::kAtypIPv6); break;
    default: b.push_back(0); break;
  }
  // Types 0 to 2 copy addr as it is: SOCKS also wants a length byte before a domain, and addr
  // already begins with one.
  if (type <= kAddrIPv6) {
    for (std::byte x : addr) b.push_back(std::to_integer<uint8_t>(x));
  }
  b.push_back(static_cast<uint8_t>(port >> 8));
  b.push_back(static_cast<uint8_t>(port & 0xff));
  return socks5::Addr(std::move(b));
}

namespace {

Result<Address> DomainAddress(std::string_view host, uint16_t port) {
  if (host.size() > 255) return Error::Format("tuic: host name of {} bytes is too long", host.size());
  Address a;
  a.type = kAddrDomain;
  a.addr.push_back(std::byte(host.size()));
  for (char c : host) a.addr.push_back(std::byte(c));
  a.port = port;
  return a;
}

Address IpAddress(const common::net::IPAddr& ip, uint16_t port) {
  Address a;
  a.port = port;
  if (ip.Is4()) {
    a.type = kAddrIPv4;
    for (uint8_t b : ip.As4Bytes()) a.addr.push_back(std::byte{b});
  } else {
    a.type = kAddrIPv6;
    for (uint8_t b : ip.As16Bytes()) a.addr.push_back(std::byte{b});
  }
  return a;
}

}  // namespace

Result<Address> NewAddress(const constant::Metadata& m) {
  if (!m.Host.empty()) return DomainAddress(m.Host, m.DstPort);
  if (m.DstIP.IsValid()) return IpAddress(m.DstIP, m.DstPort);
  return DomainAddress("", m.DstPort);
}

Address NewAddressAddrPort(const common::net::AddrPort& ap) { return IpAddress(ap.addr.Unmap(), ap.port); }

Result<Address> NewAddressNetAddr(const common::net::Addr& a) {
  if (const auto* ip = a.IP(); ip && ip->addr.IsValid()) return NewAddressAddrPort(*ip);
  constant::Metadata m;
  if (Error e = m.SetRemoteAddress(a.String())) return e;
  if (m.DstIP.IsValid()) return NewAddressAddrPort(common::net::AddrPort{m.DstIP, m.DstPort});
  return NewAddress(m);
}

// ---------------------------------------------------------------------------------------------

Result<uint8_t> SpanReader::Byte() {
  if (in_.empty()) return Error::UnexpectedEOF();
  const uint8_t b = std::to_integer<uint8_t>(in_[0]);
  in_ = in_.subspan(1);
  return b;
}

Result<uint16_t> SpanReader::U16() {
  auto b = TRY(Take(2));
  return static_cast<uint16_t>((std::to_integer<uint16_t>(b[0]) << 8) | std::to_integer<uint16_t>(b[1]));
}

Result<uint32_t> SpanReader::U32() {
  const uint32_t hi = TRY(U16());
  const uint32_t lo = TRY(U16());
  return (hi << 16) | lo;
}

// Checks before it moves, so a failed Take leaves the reader where it was. The result is a view
// into the received bytes, valid as long as they are, hence the copies made by the callers that
// keep data.
Result<std::span<const std::byte>> SpanReader::Take(size_t n) {
  if (in_.size() < n) return Error::UnexpectedEOF();
  auto out = in_.first(n);
  in_ = in_.subspan(n);
  return out;
}

Result<Head> ReadHead(SpanReader& r) {
  Head h;
  h.version = TRY(r.Byte());
  h.type = TRY(r.Byte());
  return h;
}

Result<Address> ReadAddress(SpanReader& r, uint8_t version) {
  Address a;
  a.type = TRY(r.Byte());
  size_t n = 0;
  switch (a.type) {
    case kAddrDomain: {
      const uint8_t len = TRY(r.Byte());
      a.addr.push_back(std::byte{len});
      n = len;
      break;
    }
    case kAddrIPv4: n = 4; break;
    case kAddrIPv6: n = 16; break;
    // kAddrNone and unknown types have no address bytes: n stays 0, and Take(0) succeeds even at
    // the end of the input.
    default: break;
  }
  auto bytes = TRY(r.Take(n));
  a.addr.insert(a.addr.end(), bytes.begin(), bytes.end());
  // Version 4 addresses always end with a port.
  if (a.type != kAddrNone || version == kVersion4) a.port = TRY(r.U16());
  return a;
}

Result<std::vector<std::byte>> ReadAuthenticateWithHead(Head h, SpanReader& r) {
  if (h.type != kAuthenticate) return ErrCommandType(h.type, h.version);
  auto b = TRY(r.Take(h.version == kVersion4 ? 32 : 48));
  return std::vector<std::byte>(b.begin(), b.end());
}

Result<Address> ReadConnectWithHead(Head h, SpanReader& r) {
  if (h.type != kConnect) return ErrCommandType(h.type, h.version);
  return ReadAddress(r, h.version);
}

Result<Packet> ReadPacketWithHead(Head h, SpanReader& r) {
  if (h.type != kPacket) return ErrCommandType(h.type, h.version);
  Packet p;
  p.version = h.version;
  uint16_t size = 0;
  // Version 4 has no fragment fields, so pkt_id, frag_total and frag_id keep their defaults of 0,
  // 1 and 0, and DeFragger::Feed would hand such a packet straight back.
  if (h.version == kVersion4) {
    p.assoc_id = TRY(r.U32());
    size = TRY(r.U16());
  } else {
    p.assoc_id = TRY(r.U16());
    p.pkt_id = TRY(r.U16());
    p.frag_total = TRY(r.Byte());
    p.frag_id = TRY(r.Byte());
    size = TRY(r.U16());
  }
  p.addr = TRY(ReadAddress(r, h.version));
  auto data = TRY(r.Take(size));
  p.data.assign(data.begin(), data.end());
  return p;
}

Result<uint32_t> ReadDissociateWithHead(Head h, SpanReader& r) {
  if (h.type != kDissociate) return ErrCommandType(h.type, h.version);
  if (h.version == kVersion4) return r.U32();
  return TRY(r.U16());
}

Result<uint8_t> ReadResponseWithHead(Head h, SpanReader& r) {
  if (h.type != kResponse) return ErrCommandType(h.type, h.version);
  return r.Byte();
}

void AppendAddress(std::vector<std::byte>& out, const Address& a, uint8_t version) {
  out.push_back(std::byte{a.type});
  // Mirrors ReadAddress: under version 5 a missing address is the type byte alone, while version 4
  // still writes a port.
  if (a.type == kAddrNone && version != kVersion4) return;
  out.insert(out.end(), a.addr.begin(), a.addr.end());
  PutU16(out, a.port);
}

void AppendAuthenticate(std::vector<std::byte>& out, uint8_t version, std::span<const std::byte> secret) {
  PutHead(out, version, kAuthenticate);
  out.insert(out.end(), secret.begin(), secret.end());
}

void AppendConnect(std::vector<std::byte>& out, uint8_t version, const Address& a) {
  PutHead(out, version, kConnect);
  AppendAddress(out, a, version);
}

void AppendPacket(std::vector<std::byte>& out, const Packet& p) {
  PutHead(out, p.version, kPacket);
  if (p.version == kVersion4) {
    PutU32(out, p.assoc_id);
    PutU16(out, static_cast<uint16_t>(p.data.size()));
  } else {
    PutU16(out, static_cast<uint16_t>(p.assoc_id));
    PutU16(out, p.pkt_id);
    out.push_back(std::byte{p.frag_total});
    out.push_back(std::byte{p.frag_id});
    PutU16(out, static_cast<uint16_t>(p.data.size()));
  }
  AppendAddress(out, p.addr, p.version);
  out.insert(out.end(), p.data.begin(), p.data.end());
}

void AppendDissociate(std::vector<std::byte>& out, uint8_t version, uint32_t assoc_id) {
  PutHead(out, version, kDissociate);
  if (version == kVersion4) {
    PutU32(out, assoc_id);
  } else {
    PutU16(out, static_cast<uint16_t>(assoc_id));
  }
}

void AppendResponse(std::vector<std::byte>& out, bool ok) {
  PutHead(out, kVersion4, kResponse);
  out.push_back(ok ? std::byte{0x00} : std::byte{0xff});
}

// ---------------------------------------------------------------------------------------------

Result<std::vector<Packet>> Fragment(const Packet& p, size_t fragment) {
  if (fragment == 0) return Error::New("tuic: no room for a fragment in a datagram");
  // Rounds up: 3000 bytes at 1170 give (3000 + 1169) / 1170 = 3 fragments, of 1170, 1170 and 660
  // bytes.
  const size_t total = (p.data.size() + fragment - 1) / fragment;
  if (total > 255) return Error::Format("tuic: a packet of {} bytes needs more than 255 fragments", p.data.size());
  std::vector<Packet> out;
  out.reserve(total);
  // An empty payload makes total 0 but is still a packet to deliver, so it yields one fragment,
  // number 0 of 1.
  for (size_t i = 0; i < std::max<size_t>(total, 1); ++i) {
    Packet f;
    f.version = p.version;
    f.assoc_id = p.assoc_id;
    f.pkt_id = p.pkt_id;
    f.frag_total = static_cast<uint8_t>(std::max<size_t>(total, 1));
    f.frag_id = static_cast<uint8_t>(i);
    // Later fragments keep the default type kAddrNone, which AppendAddress writes as a single byte
    // in version 5.
    if (i == 0) f.addr = p.addr;
    const size_t from = i * fragment;
    const size_t n = std::min(fragment, p.data.size() - std::min(from, p.data.size()));
    f.data.assign(p.data.begin() + static_cast<ptrdiff_t>(from), p.data.begin() + static_cast<ptrdiff_t>(from + n));
    out.push_back(std::move(f));
  }
  return out;
}

// Collects fragments in a bag per pkt_id, in whatever order they come, and returns the joined
// packet on the call that fills the last slot; until then the answer is nullopt. pkt_id is the
// sole key, so one DeFragger has to be fed the fragments of a single association.
std::optional<Packet> DeFragger::Feed(Packet p) {
  if (p.frag_total <= 1) return p;
  // frag_id indexes frags below, so it has to be under frag_total.
  if (p.frag_id >= p.frag_total) return std::nullopt;
  const Duration now = GetClock().Monotonic();
  std::lock_guard lock(mu_);
  // There is no timer: expired bags go when another fragment arrives, and Pending can count them
  // until then.
  for (auto it = bags_.begin(); it != bags_.end();) {
    it = now - it->second.seen > kFragmentLife ? bags_.erase(it) : std::next(it);
  }
  Bag& bag = bags_[p.pkt_id];
  bag.seen = now;
  // True for a bag just made, which has no slots, and for an id that returns with another
  // frag_total: 2 fragments held out of 3 are thrown away once one arrives that says it is part of
  // 5.
  if (bag.frags.size() != p.frag_total) {
    bag.frags.assign(p.frag_total, std::nullopt);
    bag.count = 0;
  }
  auto& slot = bag.frags[p.frag_id];
  // A duplicate is dropped without raising count; otherwise fragment 0 of 2 arriving twice would
  // look complete with slot 1 still empty.
  if (slot) return std::nullopt;
  slot = std::move(p);
  if (++bag.count < bag.frags.size()) return std::nullopt;
  // Fragment 0 is the base because it holds the address; the others add their data in frag_id
  // order.
  Packet whole = std::move(*bag.frags[0]);
  for (size_t i = 1; i < bag.frags.size(); ++i) {
    whole.data.insert(whole.data.end(), bag.frags[i]->data.begin(), bag.frags[i]->data.end());
  }
  whole.frag_total = 1;
  whole.frag_id = 0;
  // Erased last, since bag refers into the map and the loop above still reads its fragments.
  bags_.erase(whole.pkt_id);
  return whole;
}

size_t DeFragger::Pending() const {
  std::lock_guard lock(mu_);
  return bags_.size();
}

std::array<std::byte, 32> GenTKN(std::string_view token) {
  common::frame::Blake3 h;
  h.Update(token);
  std::array<std::byte, 32> out;
  h.Finalize(out);
  return out;
}

}  // namespace ferrox::transport::tuic
