/*
 * Turns capsules and IP tunnel values into bytes and back, with no state kept between calls. The
 * decoders work on a span that shrinks from the front as TakeVarint and ReadIP take bytes, so the
 * order of the reads is the wire layout. DecodeCapsule cuts one capsule out of a buffer; its value
 * can then go to DecodeAddresses or DecodeRoutes, which copy entries out and drop the whole list
 * at the first bad one.
 */
#include "transport/masque/capsule.hpp"

#include <algorithm>
#include <array>

#include "transport/quic/varint.hpp"

namespace ferrox::transport::masque {

using common::net::IPAddr;
using transport::quic::PutVarint;
using transport::quic::TakeVarint;

Result<CapsuleStep> DecodeCapsule(std::span<const std::byte> in) {
  std::span<const std::byte> rest = in;
  auto type = TakeVarint(rest);
  // A missing type skips the length read, so either varint being cut short ends in the same empty
  // step: nothing consumed, and the caller retries from the same first byte with more input.
  auto length = type ? TakeVarint(rest) : std::nullopt;
  if (!length) return CapsuleStep{};
  // Tested before the size check below, so an oversized capsule is refused as soon as its length
  // is readable. A length of 65536 passes, 65537 does not.
  if (*length > kMaxCapsule) return Error::Format("capsule of {} bytes is too large", *length);
  if (rest.size() < *length) return CapsuleStep{};
  // For the input 00 03 aa bb cc dd, four bytes remain after the two varints, so head is 2, the
  // value is aa bb cc and consumed is 5; dd belongs to the next capsule.
  const size_t head = in.size() - rest.size();
  return CapsuleStep{Capsule{*type, rest.first(*length)}, head + *length};
}

void AppendCapsule(std::vector<std::byte>& out, uint64_t type, std::span<const std::byte> value) {
  PutVarint(out, type);
  PutVarint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

namespace {

const Error& ErrMalformed() {
  static const Error e = Error::Sentinel("malformed IP proxying capsule");
  return e;
}

void AppendIP(std::vector<std::byte>& out, const IPAddr& ip) {
  auto b = std::as_bytes(std::span(ip.data(), ip.size()));
  out.insert(out.end(), b.begin(), b.end());
}

// An IP version byte (4 or 6) and the address after it.
std::optional<IPAddr> ReadIP(std::span<const std::byte>& in, uint8_t version) {
  // An unknown version maps to length 0, which is refused before the input is touched.
  const size_t n = version == 4 ? 4 : version == 6 ? 16 : 0;
  if (n == 0 || in.size() < n) return std::nullopt;
  IPAddr ip = IPAddr::FromSlice(reinterpret_cast<const uint8_t*>(in.data()), n);
  in = in.subspan(n);
  return ip;
}

uint8_t VersionOf(const IPAddr& ip) { return ip.Is4() ? 4 : 6; }

}  // namespace

std::vector<std::byte> EncodeAddresses(std::span<const AssignedAddress> addresses) {
  std::vector<std::byte> out;
  for (const auto& a : addresses) {
    PutVarint(out, a.request_id);
    out.push_back(std::byte{VersionOf(a.prefix.Addr())});
    AppendIP(out, a.prefix.Addr());
    out.push_back(static_cast<std::byte>(a.prefix.Bits()));
  }
  return out;
}

Result<std::vector<AssignedAddress>> DecodeAddresses(std::span<const std::byte> value) {
  std::vector<AssignedAddress> out;
  while (!value.empty()) {
    AssignedAddress a;
    auto id = TakeVarint(value);
    if (!id || value.empty()) return ErrMalformed();
    a.request_id = *id;
    const uint8_t version = std::to_integer<uint8_t>(value[0]);
    value = value.subspan(1);
    auto ip = ReadIP(value, version);
    // The version fixes the longest prefix: 32 bits is accepted for an IPv4 address, 33 is
    // malformed. The emptiness test must come first, as value[0] needs a byte to read.
    if (!ip || value.empty() || std::to_integer<int>(value[0]) > ip->BitLen()) return ErrMalformed();
    a.prefix = common::net::Prefix(*ip, std::to_integer<int>(value[0]));
    value = value.subspan(1);
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<std::byte> EncodeRoutes(std::span<const IPRange> routes) {
  std::vector<std::byte> out;
  for (const auto& r : routes) {
    out.push_back(std::byte{VersionOf(r.start)});
    AppendIP(out, r.start);
    AppendIP(out, r.end);
    out.push_back(std::byte{r.protocol});
  }
  return out;
}

Result<std::vector<IPRange>> DecodeRoutes(std::span<const std::byte> value) {
  std::vector<IPRange> out;
  while (!value.empty()) {
    const uint8_t version = std::to_integer<uint8_t>(value[0]);
    value = value.subspan(1);
    auto start = ReadIP(value, version);
    if (!start) return ErrMalformed();
    // The one version byte covers both ends, so a range cannot mix IPv4 and IPv6. Equal ends are
    // allowed and mean a single address.
    auto end = ReadIP(value, version);
    if (!end || value.empty() || *end < *start) return ErrMalformed();
    out.push_back(IPRange{*start, *end, std::to_integer<uint8_t>(value[0])});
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

std::vector<std::byte> EncodeIPDatagram(std::span<const std::byte> packet) {
  std::vector<std::byte> out;
  out.reserve(packet.size() + 1);
  out.push_back(std::byte{0});  // context id 0: the IP packets themselves
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

// The result points into `payload` and lives no longer than it. An empty payload gives nullopt,
// while a lone zero byte gives an empty packet.
std::optional<std::span<const std::byte>> DecodeIPDatagram(std::span<const std::byte> payload) {
  auto context = TakeVarint(payload);
  if (!context || *context != 0) return std::nullopt;
  return payload;
}

}  // namespace ferrox::transport::masque
