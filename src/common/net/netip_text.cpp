// The text forms beside IPAddr: an address with a port, a prefix, and host:port text.
#include "common/net/netip.hpp"

#include <charconv>

#include "base/text.hpp"

namespace ferrox::common::net {

// AddrPort

namespace {
void AppendPort(std::string& out, unsigned port) {
  // The port comes from a uint16_t, so at most five digits are written and to_chars cannot run out
  // of room.
  char buf[8];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, port);
  out.append(buf, end);
}
}  // namespace

std::string AddrPort::String() const {
  if (!addr.IsValid()) return "invalid AddrPort";
  std::string out;
  // 21 is 15 characters of address, a colon and 5 digits. 48 holds the longest IPv6 form without a
  // zone (39, two brackets, a colon and 5 digits make 47); a long zone only makes the string grow.
  out.reserve(addr.Is4() ? 21 : 48);
  if (addr.Is4()) {
    addr.AppendTo(out);
  } else {
    out += '[';
    addr.AppendTo(out);
    out += ']';
  }
  out += ':';
  AppendPort(out, port);
  return out;
}

namespace {
Error AddrPortError(std::string_view in, std::string_view why) {
  return Error::Format("{} is not an IP and port: {}", Quote(in), why);
}
Error PrefixError(std::string_view in, std::string_view why) {
  return Error::Format("{} is not a prefix: {}", Quote(in), why);
}
}  // namespace

Result<AddrPort> AddrPort::Parse(std::string_view s) {
  // The last colon starts the port, so the colons of an IPv6 address stay in `ip`.
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return AddrPortError(s, "no port");
  std::string_view ip = s.substr(0, colon);
  std::string_view port = s.substr(colon + 1);
  if (ip.empty()) return AddrPortError(s, "no IP");
  if (port.empty()) return AddrPortError(s, "no port");
  bool v6 = false;
  if (ip[0] == '[') {
    if (ip.size() < 2 || ip.back() != ']') return AddrPortError(s, "no closing ]");
    ip = ip.substr(1, ip.size() - 2);
    v6 = true;
  }
  uint16_t port16 = 0;
  // The uint16_t target makes from_chars refuse anything above 65535, and comparing p with the end
  // refuses trailing characters. Leading zeros pass: "080" is 80.
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), port16);
  if (ec != std::errc() || p != port.data() + port.size()) {
    return AddrPortError(s, fmt::format("bad port {}", Quote(port)));
  }
  auto addr = IPAddr::Parse(ip);
  // Passed on as it is, so this error quotes the address alone and not the whole text.
  if (!addr) return addr.error();
  if (v6 && addr->Is4()) {
    return AddrPortError(s, "an IPv4 address in square brackets");
  }
  // Without brackets the port cannot be told from a last group: "1::2:80" would split into 1::2
  // and 80, but is also an address by itself.
  if (!v6 && addr->Is6()) {
    return AddrPortError(s, "an IPv6 address without square brackets");
  }
  return AddrPort{std::move(addr).value(), port16};
}

// Prefix

Result<Prefix> Prefix::Parse(std::string_view s) {
  const size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return PrefixError(s, "no \"/\"");
  auto addr = IPAddr::Parse(s.substr(0, slash));
  // The address error is wrapped, so the message quotes both the whole prefix and the part that
  // failed.
  if (!addr) return PrefixError(s, addr.error().Message());
  if (!addr->Zone().empty()) {
    return PrefixError(s, "an address with a zone");
  }
  std::string_view bits_text = s.substr(slash + 1);
  // Only plain decimal: no sign, no leading zeros, so that one prefix has one spelling.
  const bool plain = !bits_text.empty() && bits_text.size() <= 3 &&
                     std::all_of(bits_text.begin(), bits_text.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                     !(bits_text.size() > 1 && bits_text[0] == '0');
  if (!plain) return PrefixError(s, fmt::format("bad length {}", Quote(bits_text)));
  int bits = 0;
  // One to three digits are certain here, so this cannot fail or overflow.
  std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  if (bits > addr->BitLen()) return PrefixError(s, fmt::format("length above {}", addr->BitLen()));
  return Prefix(std::move(addr).value(), bits);
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return {};
  std::array<uint8_t, 16> b = addr_.As16Bytes();
  const int first = addr_.Is4() ? 12 : 0;
  for (int i = first; i < 16; ++i) {
    // The number of address bits before byte i, counted from byte 12 for IPv4 so that the mapped
    // prefix is left alone.
    const int bit_off = (i - first) * 8;
    if (bit_off >= bits_) {
      b[i] = 0;
    } else if (bit_off + 8 > bits_) {
      b[i] &= static_cast<uint8_t>(0xff << (8 - (bits_ - bit_off)));
    }
  }
  // Rebuilt from the bytes, which gives the address its family again but no zone.
  IPAddr masked = addr_.Is4() ? IPAddr::V4({b[12], b[13], b[14], b[15]}) : IPAddr::V6(b);
  return Prefix(std::move(masked), bits_);
}

// An address of the other family, and any address with a zone, is never contained: rules for
// 10.0.0.0/8 must not match ::ffff:10.0.0.1 silently (callers unmap first when they mean to).
bool Prefix::Contains(const IPAddr& ip) const {
  if (!IsValid() || !ip.IsValid() || !ip.Zone().empty()) return false;
  if (ip.Is4() != addr_.Is4()) return false;
  return Prefix(ip, bits_).Masked().addr_ == Masked().addr_;
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  // Host bits are written as they stand; call Masked first for the network address.
  return fmt::format("{}/{}", addr_.String(), bits_);
}

// Host and port

namespace {
Error AddrError(std::string_view addr, std::string_view why) {
  if (addr.empty()) return Error::New(std::string(why));
  return Error::Format("address {}: {}", addr, why);
}
}  // namespace

Result<HostPort> SplitHostPort(std::string_view hostport) {
  static constexpr std::string_view kMissingPort = "missing port in address";
  static constexpr std::string_view kTooManyColons = "too many colons in address";
  const size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return AddrError(hostport, kMissingPort);

  // Where the searches for stray brackets start. They stay 0 for a plain host; for a bracketed one
  // they move past its own "[" and "]".
  size_t j = 0;
  size_t k = 0;
  std::string_view host;
  if (hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return AddrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return AddrError(hostport, kMissingPort);
    // The last colon must come right after the "]". "[::1]:80:90" has a colon there but a later
    // one too, so it has too many; in "[::1]80" the last colon is inside the brackets, so the port
    // is missing.
    if (end + 1 != i) {
      return AddrError(hostport, hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    // Catches IPv6 without brackets: "::1" splits at its second colon and leaves ":" as the host.
    if (host.find(':') != std::string_view::npos) return AddrError(hostport, kTooManyColons);
  }
  if (hostport.find('[', j) != std::string_view::npos) return AddrError(hostport, "unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return AddrError(hostport, "unexpected ']' in address");
  // Neither part is checked further: ":80" gives an empty host and "host:" an empty port.
  return HostPort{std::string(host), std::string(hostport.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // The host must come without brackets, as SplitHostPort returns it; one that has them already
  // would get a second pair.
  const bool bracket = host.find(':') != std::string_view::npos;
  std::string out;
  out.reserve(host.size() + port.size() + (bracket ? 3 : 1));
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  out += ':';
  out += port;
  return out;
}

}  // namespace ferrox::common::net
