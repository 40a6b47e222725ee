// The "packet too big" reply a tunnel gives its user-space stack for an IP packet it cannot carry
// whole (a tunnel has no way to fragment), so that the sender learns the size that fits.
#pragma once

#include <cstddef>
#include <cstdint>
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

}  // namespace ferrox::common::netstack
