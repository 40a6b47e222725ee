#include "transport/masque/capsule.hpp"

#include <algorithm>
#include <array>

#include "component/sniffer/quic_initial.hpp"

namespace ferrox::transport::masque {

using common::net::IPAddr;
using component::sniffer::quic::ReadVarint;

void AppendVarint(std::vector<uint8_t>& out, uint64_t v) {
  if (v < (1u << 6)) {
    out.push_back(static_cast<uint8_t>(v));
  } else if (v < (1u << 14)) {
    out.push_back(static_cast<uint8_t>(0x40 | (v >> 8)));
    out.push_back(static_cast<uint8_t>(v));
  } else if (v < (1ull << 30)) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
    out[out.size() - 4] |= 0x80;
  } else {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
    out[out.size() - 8] |= 0xc0;
  }
}

Result<CapsuleStep> DecodeCapsule(std::span<const uint8_t> in) {
  std::span<const uint8_t> rest = in;
  uint64_t type = 0, length = 0;
  if (!ReadVarint(rest, type) || !ReadVarint(rest, length)) return CapsuleStep{};
  if (length > kMaxCapsule) return Error::Format("capsule of {} bytes is too large", length);
  if (rest.size() < length) return CapsuleStep{};
  const size_t head = in.size() - rest.size();
  return CapsuleStep{Capsule{type, rest.first(length)}, head + length};
}

void AppendCapsule(std::vector<uint8_t>& out, uint64_t type, std::span<const uint8_t> value) {
  AppendVarint(out, type);
  AppendVarint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

namespace {

const Error& ErrMalformed() {
  static const Error e = Error::Sentinel("malformed IP proxying capsule");
  return e;
}

void AppendIP(std::vector<uint8_t>& out, const IPAddr& ip) { out.insert(out.end(), ip.data(), ip.data() + ip.size()); }

// An IP version byte (4 or 6) and the address after it.
std::optional<IPAddr> ReadIP(std::span<const uint8_t>& in, uint8_t version) {
  const size_t n = version == 4 ? 4 : version == 6 ? 16 : 0;
  if (n == 0 || in.size() < n) return std::nullopt;
  IPAddr ip = IPAddr::FromSlice(in.data(), n);
  in = in.subspan(n);
  return ip;
}

uint8_t VersionOf(const IPAddr& ip) { return ip.Is4() ? 4 : 6; }

}  // namespace

std::vector<uint8_t> EncodeAddresses(std::span<const AssignedAddress> addresses) {
  std::vector<uint8_t> out;
  for (const auto& a : addresses) {
    AppendVarint(out, a.request_id);
    out.push_back(VersionOf(a.prefix.Addr()));
    AppendIP(out, a.prefix.Addr());
    out.push_back(static_cast<uint8_t>(a.prefix.Bits()));
  }
  return out;
}

Result<std::vector<AssignedAddress>> DecodeAddresses(std::span<const uint8_t> value) {
  std::vector<AssignedAddress> out;
  while (!value.empty()) {
    AssignedAddress a;
    if (!ReadVarint(value, a.request_id) || value.empty()) return ErrMalformed();
    const uint8_t version = value[0];
    value = value.subspan(1);
    auto ip = ReadIP(value, version);
    if (!ip || value.empty() || value[0] > ip->BitLen()) return ErrMalformed();
    a.prefix = common::net::Prefix(*ip, value[0]);
    value = value.subspan(1);
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<uint8_t> EncodeRoutes(std::span<const IPRange> routes) {
  std::vector<uint8_t> out;
  for (const auto& r : routes) {
    out.push_back(VersionOf(r.start));
    AppendIP(out, r.start);
    AppendIP(out, r.end);
    out.push_back(r.protocol);
  }
  return out;
}

Result<std::vector<IPRange>> DecodeRoutes(std::span<const uint8_t> value) {
  std::vector<IPRange> out;
  while (!value.empty()) {
    const uint8_t version = value[0];
    value = value.subspan(1);
    auto start = ReadIP(value, version);
    if (!start) return ErrMalformed();
    auto end = ReadIP(value, version);
    if (!end || value.empty() || *end < *start) return ErrMalformed();
    out.push_back(IPRange{*start, *end, value[0]});
    value = value.subspan(1);
  }
  return out;
}

std::vector<IPRange> DefaultRoutes() {
  std::array<uint8_t, 16> ones;
  ones.fill(0xff);
  return {IPRange{IPAddr::V4(0, 0, 0, 0), IPAddr::V4(255, 255, 255, 255), 0},
          IPRange{IPAddr::V6({}), IPAddr::V6(ones), 0}};
}

std::vector<uint8_t> EncodeIPDatagram(std::span<const uint8_t> packet) {
  std::vector<uint8_t> out;
  out.reserve(packet.size() + 1);
  out.push_back(0);  // context id 0: the IP packets themselves
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

std::optional<std::span<const uint8_t>> DecodeIPDatagram(std::span<const uint8_t> payload) {
  uint64_t context = 0;
  if (!ReadVarint(payload, context) || context != 0) return std::nullopt;
  return payload;
}

}  // namespace ferrox::transport::masque
