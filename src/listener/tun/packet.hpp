// IP packets as the TUN device delivers them: the header fields the system stack routes on, and
// rewrites of addresses and ports with incremental checksum fixes (RFC 1624), so that a rewrite
// costs a few additions whatever the payload size.
//
// Addresses stay raw bytes here: the per-packet path builds no IPAddr (which carries a zone text).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "common/net/netip.hpp"

namespace ferrox::listener::tun {

inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint8_t kProtoICMPv6 = 58;

inline constexpr uint8_t kTcpFin = 0x01;
inline constexpr uint8_t kTcpSyn = 0x02;
inline constexpr uint8_t kTcpRst = 0x04;
inline constexpr uint8_t kTcpAck = 0x10;

// An address of either family as 16 bytes (IPv4 in the first four).
struct RawIP {
  std::array<uint8_t, 16> b{};
  bool v6 = false;
  size_t size() const { return v6 ? 16 : 4; }
  friend bool operator==(const RawIP&, const RawIP&) = default;

  static RawIP From(const common::net::IPAddr& ip);
  common::net::IPAddr ToIPAddr() const;
};

struct Endpoint {
  RawIP ip;
  uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
  common::net::AddrPort ToAddrPort() const { return {ip.ToIPAddr(), port}; }
};

// The parsed headers of one packet. Offsets index the packet the view was parsed from.
struct PacketView {
  uint8_t version = 0;  // 4 or 6
  uint8_t proto = 0;    // the transport protocol (after IPv6 extension headers)
  size_t l4 = 0;        // offset of the transport header
  size_t length = 0;    // the packet's length as its IP header states (may be shorter than the read)
  Endpoint src, dst;    // ports are 0 for ICMP
  uint8_t tcp_flags = 0;
  size_t payload = 0;   // offset of the transport payload (TCP and UDP)
};

// Parses an IPv4 or IPv6 packet carrying TCP, UDP, ICMP or ICMPv6. Fragments, truncated or
// inconsistent headers and other protocols give nothing: the caller drops and counts them.
std::optional<PacketView> Parse(std::span<const uint8_t> packet);

// Rewrites the source and destination (addresses and ports) of a TCP or UDP packet in place and
// fixes the IPv4 header checksum and the transport checksum. The new addresses are of the packet's
// own family. With `partial_checksum` the transport checksum field holds only the pseudo header's
// sum, as a device with checksum offload passes it (the rest is computed from the final bytes), so
// only the addresses enter the fix.
void Rewrite(std::span<uint8_t> packet, const PacketView& view, const Endpoint& src, const Endpoint& dst,
             bool partial_checksum = false);

// The Internet checksum of `data` added to `sum` (not folded, not complemented).
uint32_t ChecksumAdd(std::span<const uint8_t> data, uint32_t sum = 0);
uint16_t ChecksumFold(uint32_t sum);

// Builds a UDP packet from `src` to `dst` (one family) carrying `payload` into `out`; returns its
// length, or 0 when `out` is too small.
size_t BuildUDP(std::span<uint8_t> out, const Endpoint& src, const Endpoint& dst, std::span<const uint8_t> payload);

// Turns an ICMP echo request (ICMPv6 for IPv6) into its reply in place: addresses swapped, type
// changed, checksum fixed. False when the packet is not an echo request.
bool EchoRequestToReply(std::span<uint8_t> packet, const PacketView& view);

// True when the IPv4 header checksum and the transport checksum of a parsed packet verify (an
// IPv4 UDP checksum of 0 means none). The oracle of the rewrite tests and the fuzz target.
bool ChecksumsValid(std::span<const uint8_t> packet, const PacketView& view);

}  // namespace ferrox::listener::tun
