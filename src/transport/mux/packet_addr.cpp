/*
 * Converts between datagrams and datagrams with their address in front, and runs a packet
 * connection over that form. Writing builds a fresh buffer of address then payload and sends it to
 * the one carrier destination. Reading receives into a member buffer, splits off the address and
 * copies the payload out, so only one ReadFrom may be in progress at a time.
 */
#include "transport/mux/packet_addr.hpp"

#include <cstring>

namespace ferrox::transport::mux {

namespace net = common::net;

Error AppendPacketAddr(const net::Addr& addr, std::vector<std::byte>& out) {
  const net::AddrPort* ap = addr.IP();
  std::optional<net::IPAddr> ip;
  if (ap) {
    ip = ap->addr;
  } else if (addr.IsDomain()) {
    // A host that is an IP address in text form is still accepted; only a real name fails.
    ip = net::IPAddr::TryParse(addr.Host());
    if (!ip) return Error::New("fqdn unsupported");
  }
  if (!ip || !ip->IsValid()) return Error::Format("packet address: cannot encode {}", addr.String());
  const net::IPAddr unmapped = ip->Unmap();
  out.push_back(std::byte{static_cast<uint8_t>(unmapped.Is4() ? 1 : 2)});
  const auto* p = reinterpret_cast<const std::byte*>(unmapped.data());
  out.insert(out.end(), p, p + unmapped.size());
  out.push_back(static_cast<std::byte>(addr.Port() >> 8));
  out.push_back(static_cast<std::byte>(addr.Port()));
  return {};
}

Result<PacketAddrDecoded> DecodePacketAddr(std::span<const std::byte> in) {
  if (in.empty()) return Error::New("packet address: empty datagram");
  const auto type = static_cast<uint8_t>(in[0]);
  size_t len = 0;
  if (type == 1) {
    len = 4;
  } else if (type == 2) {
    len = 16;
  } else {
    return Error::Format("packet address: unknown address type {}", type);
  }
  // Type, address and port take 7 bytes for type 1 and 19 for type 2. Exactly that many is valid
  // and gives an empty payload.
  if (in.size() < 1 + len + 2) return Error::New("packet address: datagram too short");
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  const uint16_t port = static_cast<uint16_t>(p[1 + len] << 8 | p[2 + len]);
  const net::IPAddr ip = net::IPAddr::FromSlice(p + 1, len).Unmap();
  // The payload is a view into `in`, not a copy, so it is good only while the caller's buffer
  // stays unchanged.
  return PacketAddrDecoded{net::Addr::Udp({ip, port}), in.subspan(3 + len)};
}

Task<net::PacketConn::ReadFromResult> PacketAddrConn::ReadFrom(std::span<std::byte> buf) {
  // Allocated on the first read and then kept. It is separate from `buf` because the address
  // arrives in the same datagram and needs room too.
  if (rbuf_.empty()) rbuf_.resize(65535);
  for (;;) {
    auto r = co_await inner_->ReadFrom(rbuf_);
    if (r.err) co_return ReadFromResult{0, {}, r.err};
    auto d = DecodePacketAddr(std::span<const std::byte>(rbuf_.data(), r.n));
    if (!d) continue;  // a datagram without a readable address is dropped, as a bad datagram would be
    // Payload beyond the caller's buffer is cut off and lost, as the next read overwrites `rbuf_`.
    const size_t n = std::min(buf.size(), d->payload.size());
    if (n) std::memcpy(buf.data(), d->payload.data(), n);
    co_return ReadFromResult{n, std::move(d->addr), {}};
  }
}

Task<IoResult> PacketAddrConn::WriteTo(std::span<const std::byte> data, const net::Addr& to) {
  std::vector<std::byte> framed;
  // 19 is the longest address header: 1 type byte, 16 address bytes and 2 port bytes.
  framed.reserve(19 + data.size());
  if (Error e = AppendPacketAddr(to, framed)) co_return IoResult{0, e};
  framed.insert(framed.end(), data.begin(), data.end());
  auto r = co_await inner_->WriteTo(framed, carrier_to_);
  if (r.err) co_return IoResult{0, r.err};
  co_return IoResult{data.size(), {}};
}

}  // namespace ferrox::transport::mux
