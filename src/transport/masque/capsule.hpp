// Capsules (RFC 9297): type, length and value on a request stream that speaks the capsule
// protocol, and the capsules of IP proxying (RFC 9484) that a CONNECT-IP client writes and reads:
// address assignment, address requests and route advertisements. HTTP datagrams of an IP tunnel
// carry a context id in front of each IP packet.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "common/net/netip.hpp"

namespace ferrox::transport::masque {

inline constexpr uint64_t kCapsuleDatagram = 0x00;
inline constexpr uint64_t kCapsuleAddressAssign = 0x01;
inline constexpr uint64_t kCapsuleAddressRequest = 0x02;
inline constexpr uint64_t kCapsuleRouteAdvertisement = 0x03;
// A capsule larger than this is refused rather than buffered.
inline constexpr uint64_t kMaxCapsule = 1 << 16;

struct Capsule {
  uint64_t type = 0;
  std::span<const std::byte> value;  // into the input
};
// One decode step: a whole capsule and the bytes it took, nullopt when more bytes are needed, or
// an error when the length passes kMaxCapsule.
struct CapsuleStep {
  std::optional<Capsule> capsule;
  size_t consumed = 0;
};
Result<CapsuleStep> DecodeCapsule(std::span<const std::byte> in);
void AppendCapsule(std::vector<std::byte>& out, uint64_t type, std::span<const std::byte> value);

// An assigned or requested address: request id, the prefix.
struct AssignedAddress {
  uint64_t request_id = 0;
  common::net::Prefix prefix;
};
// An advertised route: the addresses from `start` to `end` (one IP version), for IP protocol
// `protocol` (0: any).
struct IPRange {
  common::net::IPAddr start;
  common::net::IPAddr end;
  uint8_t protocol = 0;
};

// The values of those capsules. Decoding refuses a value that does not parse whole: an unknown IP
// version, a prefix longer than its address, a range whose start passes its end or whose ends
// differ in version, or bytes left over.
std::vector<std::byte> EncodeAddresses(std::span<const AssignedAddress> addresses);
Result<std::vector<AssignedAddress>> DecodeAddresses(std::span<const std::byte> value);
std::vector<std::byte> EncodeRoutes(std::span<const IPRange> routes);
Result<std::vector<IPRange>> DecodeRoutes(std::span<const std::byte> value);

// The routes a client advertises when its tunnel opens: all of IPv4, then all of IPv6, any
// protocol.
std::vector<IPRange> DefaultRoutes();

// An HTTP datagram payload of the IP tunnel: context id 0 and the packet; other context ids are
// not ours and give nullopt.
std::vector<std::byte> EncodeIPDatagram(std::span<const std::byte> packet);
std::optional<std::span<const std::byte>> DecodeIPDatagram(std::span<const std::byte> payload);

}  // namespace ferrox::transport::masque
