/*
 * Encodes and decodes single Mux.Cool frames: a two-byte metadata length, the metadata, then
 * optional data with a length of its own. The functions keep no state between calls, so a cut
 * frame is decoded again from its start once the caller holds the number of bytes asked for.
 * Addresses are written by rearranging the SOCKS form, but read directly.
 */
#include "transport/mux/muxcool.hpp"

#include <cstring>

#include "transport/uot/uot.hpp"

namespace ferrox::transport::mux {

namespace net = common::net;


namespace {

uint16_t Be16(std::span<const std::byte> b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) << 8 | static_cast<uint8_t>(b[at + 1]));
}
void PutBe16(uint16_t v, std::vector<std::byte>& out) {
  out.push_back(static_cast<std::byte>(v >> 8));
  out.push_back(static_cast<std::byte>(v));
}

// `need` counts from the front of the frame, not from the bytes already held.
MuxCoolDecoded MuxNeedMore(size_t need) { return {MuxCoolDecoded::kNeedMore, 0, need}; }
MuxCoolDecoded MuxFail(std::string text) {
  return {MuxCoolDecoded::kError, 0, 0, Error::New("Mux.Cool: " + std::move(text))};
}

// The address at the front of `in` (port, type, address), whole within `in`: its size, or 0 when it
// is malformed or cut short.
size_t DecodeMuxCoolAddr(std::span<const std::byte> in, std::string_view network, net::Addr& out) {
  if (in.size() < 3) return 0;
  const uint16_t port = Be16(in, 0);
  const auto type = static_cast<uint8_t>(in[2]);
  // Past the port and type, hence the sizes below: 3 + 4 for IPv4 and 3 + 16 for IPv6.
  const auto* p = reinterpret_cast<const uint8_t*>(in.data()) + 3;
  switch (type) {
    case 1:
      if (in.size() < 7) return 0;
      out = net::Addr(std::string(network), net::AddrPort{net::IPAddr::FromSlice(p, 4), port});
      return 7;
    case 3:
      if (in.size() < 19) return 0;
      out = net::Addr(std::string(network), net::AddrPort{net::IPAddr::FromSlice(p, 16), port});
      return 19;
    case 2: {
      // A domain has a length byte before its name, so an 11-byte name takes 15 bytes. The size
      // test comes first because p[0] may lie outside the input; an empty name is refused.
      if (in.size() < 4 || p[0] == 0 || in.size() < 4 + size_t{p[0]}) return 0;
      out = net::Addr(std::string(network), std::string(reinterpret_cast<const char*>(p + 1), p[0]), port);
      return 4 + size_t{p[0]};
    }
  }
  return 0;
}

}  // namespace

Error AppendMuxCoolAddr(const net::Addr& addr, std::vector<std::byte>& out) {
  // The SOCKS form holds the same fields in another order and with other type values.
  std::vector<std::byte> socks;
  // Encoded into a scratch buffer first, so a failure leaves `out` untouched.
  if (Error e = uot::AppendRequestAddr(addr, socks)) return e;
  const size_t n = socks.size();
  out.push_back(socks[n - 2]);
  out.push_back(socks[n - 1]);
  switch (static_cast<uint8_t>(socks[0])) {
    case socks5::kAtypIPv4: out.push_back(std::byte{1}); break;
    case socks5::kAtypDomainName: out.push_back(std::byte{2}); break;
    default: out.push_back(std::byte{3}); break;
  }
  out.insert(out.end(), socks.begin() + 1, socks.end() - 2);
  return {};
}

Error AppendMuxCoolFrame(const MuxCoolFrame& f, std::vector<std::byte>& out) {
  if ((f.option & kMuxOptionData) && f.data.size() > kMuxCoolMaxData) {
    return Error::Format("Mux.Cool: {} bytes do not fit one frame", f.data.size());
  }
  // Two bytes are held open for the metadata length, known only once the address is written.
  const size_t at = out.size();
  out.resize(at + 2);
  PutBe16(f.id, out);
  out.push_back(std::byte{f.status});
  out.push_back(std::byte{f.option});
  if (f.status == kMuxNew || (f.status == kMuxKeep && f.network != 0)) {
    out.push_back(std::byte{f.network});
    if (Error e = AppendMuxCoolAddr(f.target, out)) {
      // Takes back the partial frame, so the caller's buffer ends where it did before the call.
      out.resize(at);
      return e;
    }
    if (f.status == kMuxNew && f.global_id) {
      for (uint8_t b : *f.global_id) out.push_back(std::byte{b});
    }
  }
  // Excludes the length field itself: a bare End has 4, a New to an IPv4 target without global id
  // has 4 + 1 + 7 = 12.
  const size_t meta = out.size() - at - 2;
  out[at] = static_cast<std::byte>(meta >> 8);
  out[at + 1] = static_cast<std::byte>(meta);
  if (f.option & kMuxOptionData) {
    PutBe16(static_cast<uint16_t>(f.data.size()), out);
    out.insert(out.end(), f.data.begin(), f.data.end());
  }
  return {};
}

MuxCoolDecoded DecodeMuxCool(std::span<const std::byte> in) {
  if (in.size() < 2) return MuxNeedMore(2);
  const size_t meta_len = Be16(in, 0);
  // The lower bound also guarantees the four bytes read below: id, status and option.
  if (meta_len < kMuxCoolMinMeta || meta_len > kMuxCoolMaxMeta) {
    return MuxFail(fmt::format("metadata length {} out of range", meta_len));
  }
  if (in.size() < 2 + meta_len) return MuxNeedMore(2 + meta_len);
  const auto meta = in.subspan(2, meta_len);
  MuxCoolDecoded d{MuxCoolDecoded::kOk};
  MuxCoolFrame& f = d.frame;
  f.id = Be16(meta, 0);
  f.status = static_cast<uint8_t>(meta[2]);
  f.option = static_cast<uint8_t>(meta[3]);
  if (f.status < kMuxNew || f.status > kMuxKeepAlive) return MuxFail(fmt::format("unknown frame status {}", f.status));
  // A Keep of exactly four bytes has no address and leaves network at 0, which tells the session
  // to use the sub-connection's own destination.
  if (f.status == kMuxNew || (f.status == kMuxKeep && meta_len > kMuxCoolMinMeta)) {
    if (meta_len == kMuxCoolMinMeta) return MuxFail("new sub-connection without a destination");
    f.network = static_cast<uint8_t>(meta[4]);
    if (f.network != kMuxTCP && f.network != kMuxUDP) return MuxFail(fmt::format("unknown network {}", f.network));
    const size_t n = DecodeMuxCoolAddr(meta.subspan(5), f.network == kMuxTCP ? "tcp" : "udp", f.target);
    if (n == 0) return MuxFail("malformed address");
    // Cannot underflow, since the address was decoded from within the metadata. An IPv4 New of 20
    // bytes leaves 20 - 5 - 7 = 8, just enough for a global id.
    const size_t rest = meta_len - 5 - n;
    if (f.status == kMuxNew && rest >= 8) {
      GlobalID id;
      std::memcpy(id.data(), meta.data() + 5 + n, 8);
      f.global_id = id;
    }
  }
  size_t total = 2 + meta_len;
  if (f.option & kMuxOptionData) {
    // The data length lies beyond the metadata, so `need` can grow from call to call: 2, then the
    // metadata, then two more bytes, then the whole frame.
    if (in.size() < total + 2) return MuxNeedMore(total + 2);
    const size_t len = Be16(in, total);
    if (in.size() < total + 2 + len) return MuxNeedMore(total + 2 + len);
    f.data = in.subspan(total + 2, len);
    total += 2 + len;
  }
  d.consumed = total;
  return d;
}

}  // namespace ferrox::transport::mux
