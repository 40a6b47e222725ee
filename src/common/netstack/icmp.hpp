// The "packet too big" reply a tunnel gives its user-space stack for an IP packet it cannot carry
// whole (a tunnel has no way to fragment), so that the sender learns the size that fits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ferrox::common::netstack {

// The Internet checksum of `data` added to `sum` (not folded, not complemented).
uint32_t ChecksumAdd(std::span<const uint8_t> data, uint32_t sum = 0);
// Folds and complements a sum into the checksum field's value.
uint16_t ChecksumFinish(uint32_t sum);

// For an IPv4 packet: an ICMP destination unreachable, fragmentation needed, with `mtu` as the
// next-hop MTU and the packet's header and first 8 payload bytes quoted. For IPv6: an ICMPv6
// packet too big with `mtu`, quoting as much of the packet as keeps the reply within 1280 bytes.
// The reply comes from the packet's destination and goes to its source. Nothing (an empty vector)
// for a packet too short to quote or an ICMP error itself, which must never draw another.
std::vector<uint8_t> PacketTooBig(std::span<const uint8_t> packet, size_t mtu);

// What such a reply (IPv4 fragmentation needed or ICMPv6 packet too big) reports about the packet
// that did not fit, from the portion of it the reply quotes.
struct TooBig {
  size_t mtu = 0;
  uint8_t proto = 0;                   // the quoted packet's transport protocol
  std::span<const uint8_t> src, dst;   // its addresses, 4 or 16 bytes
  uint16_t sport = 0, dport = 0;
  uint32_t seq = 0;                    // for TCP: the sequence number of its segment
};
// Reads an IP packet as a "packet too big" reply. Nothing for any other packet, for one whose
// checksums do not add up, and for one whose quote is too short to name the flow (its IP header
// and the first 8 bytes after it).
std::optional<TooBig> ReadPacketTooBig(std::span<const uint8_t> ip);

}  // namespace ferrox::common::netstack
