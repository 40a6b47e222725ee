#include "common/net/destination.hpp"

namespace ferrox::common::net {

namespace {

constexpr size_t kIPv4Size = 1 + 4 + 2;
constexpr size_t kIPv6Size = 1 + 16 + 2;

uint16_t PortAt(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

}  // namespace

Destination Destination::FromHost(std::string_view host, uint16_t port) {
  if (auto ip = IPAddr::TryParse(host)) return FromIP(ip->WithZone(""), port);
  return {std::string(host), {}, port};
}

std::string Destination::String() const {
  return JoinHostPort(IsName() ? name : ip.String(), std::to_string(port));
}

bool AppendAddr(std::vector<uint8_t>& out, const Destination& d, const AddrTypes& types) {
  if (d.IsName()) {
    if (d.name.size() > 255 || d.name.find_first_of("[]") != std::string::npos) return false;
    out.push_back(types.name);
    out.push_back(static_cast<uint8_t>(d.name.size()));
    out.insert(out.end(), d.name.begin(), d.name.end());
  } else if (d.ip.Is4()) {
    out.push_back(types.ipv4);
    const auto v4 = d.ip.As4Bytes();
    out.insert(out.end(), v4.begin(), v4.end());
  } else {
    out.push_back(types.ipv6);
    const auto& v6 = d.ip.As16Bytes();
    out.insert(out.end(), v6.begin(), v6.end());
  }
  out.push_back(static_cast<uint8_t>(d.port >> 8));
  out.push_back(static_cast<uint8_t>(d.port));
  return true;
}

size_t AddrSize(std::span<const uint8_t> b, const AddrTypes& types) {
  if (b.empty()) return 0;
  if (b[0] == types.ipv4) return kIPv4Size;
  if (b[0] == types.ipv6) return kIPv6Size;
  if (b[0] == types.name && b.size() >= 2) return size_t(b[1]) + 4;
  return 0;
}

std::optional<Destination> DecodeAddr(std::span<const uint8_t> b, const AddrTypes& types) {
  const size_t size = AddrSize(b, types);
  if (size == 0 || b.size() < size) return std::nullopt;
  if (b[0] == types.name) {
    return Destination{std::string(reinterpret_cast<const char*>(b.data() + 2), b[1]), {}, PortAt(b, size - 2)};
  }
  return Destination{{}, IPAddr::FromSlice(b.data() + 1, size - 3), PortAt(b, size - 2)};
}

}  // namespace ferrox::common::net
