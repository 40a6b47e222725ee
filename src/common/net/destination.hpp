// Where a connection goes: a name or an IP, and a port; and the address form nearly every proxy
// protocol carries one in: a type byte, then 4 address bytes, a length-prefixed name or 16 address
// bytes, with the port (most significant byte first) after them or, in some protocols, in front of
// the type byte. The protocols differ only in their type bytes and where the port goes. Text
// ("host:port") belongs to the edges that show it or read it from a user.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/netip.hpp"

namespace ferrox::common::net {

// The type bytes of one protocol's address form, and where its port goes.
struct AddrTypes {
  uint8_t ipv4;
  uint8_t name;
  uint8_t ipv6;
  bool port_first = false;
};
inline constexpr AddrTypes kSocksAddrTypes{1, 3, 4};

// The longest address: a type byte, a length byte, 255 name bytes and the port.
inline constexpr size_t kMaxAddrSize = 259;

struct Destination {
  std::string name;  // used when `ip` is not valid
  IPAddr ip;
  uint16_t port = 0;

  // An IP literal (an IPv4-mapped IPv6 one counts as IPv4, a zone is dropped) or else a name.
  static Destination FromHost(std::string_view host, uint16_t port);
  static Destination FromIP(const IPAddr& ip, uint16_t port) { return {{}, ip.Unmap(), port}; }

  bool IsName() const { return !ip.IsValid(); }
  // "1.2.3.4:80", "[2001:db8::1]:53", "example.com:443".
  std::string String() const;

  friend bool operator==(const Destination&, const Destination&) = default;
};

// Appends the address form of `d`: a name with its length (an empty one too), an IPv4 address as
// ipv4, an IPv6 one (an IPv4-mapped one too) as ipv6. Appends nothing and returns false for a
// name over 255 bytes, which the length byte cannot hold.
bool AppendAddr(std::vector<uint8_t>& out, const Destination& d, const AddrTypes& types = kSocksAddrTypes);

// The size of the address that starts `b`, as far as its type byte (and a name's length byte) tell;
// 0 for an unknown type or when `b` is too short to tell.
size_t AddrSize(std::span<const uint8_t> b, const AddrTypes& types = kSocksAddrTypes);

// The address that starts `b`; nullopt when `b` holds less than AddrSize or the type is unknown.
std::optional<Destination> DecodeAddr(std::span<const uint8_t> b, const AddrTypes& types = kSocksAddrTypes);

}  // namespace ferrox::common::net
