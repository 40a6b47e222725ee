// The cached table of the host's network interfaces and their addresses. The table is read from
// the system at most once every 20 seconds (or after FlushCache), shared by every concurrent
// caller; its records are immutable, so readers need no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "common/net/netip.hpp"

namespace ferrox::component::iface {

using common::net::IPAddr;
using common::net::Prefix;

inline constexpr uint32_t kFlagUp = 1;

struct Interface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::vector<uint8_t> HardwareAddr;
  uint32_t Flags = 0;              // the system's flags; bit 0 is "up"
  std::vector<Prefix> Addresses;   // host bits kept (192.168.1.5/24), in the system's order

  // One of the interface's IPv4 (IPv6, IPv4-mapped included) prefixes for reaching `destination`
  // (which may be the invalid address): a prefix that contains it, else the first one that is not
  // link-local; "addr not found" when there is none.
  Result<Prefix> PickIPv4Addr(const IPAddr& destination) const;
  Result<Prefix> PickIPv6Addr(const IPAddr& destination) const;
};
using InterfacePtr = std::shared_ptr<const Interface>;
using InterfaceMap = std::unordered_map<std::string, InterfacePtr>;

// "interface not found", "addr not found".
const Error& ErrIfaceNotFound();
const Error& ErrAddrNotFound();

Result<InterfacePtr> ResolveInterface(std::string_view name);
// The interface owning `ip`, else the one whose up prefix holds it most specifically.
Result<InterfacePtr> ResolveInterfaceByAddr(const IPAddr& ip);
// Whether `ip` is exactly one of an up interface's own addresses.
Result<bool> IsLocalIp(const IPAddr& ip);
Result<std::shared_ptr<const InterfaceMap>> Interfaces();
void FlushCache();

// What the system reports, before it is turned into the table. Tests install their own source.
struct RawAddress {
  IPAddr ip;
  std::optional<std::vector<uint8_t>> mask;  // absent for a bare address
};
struct RawInterface {
  int index = 0;
  int mtu = 0;
  std::string name;
  std::vector<uint8_t> hardware_addr;
  uint32_t flags = 0;
  Result<std::vector<RawAddress>> addrs;  // an interface whose listing failed is left out
};
using Enumerator = std::function<Result<std::vector<RawInterface>>()>;
// Replaces the system enumeration (nullptr restores it) and drops the cached table.
void SetEnumeratorForTest(Enumerator e);

}  // namespace ferrox::component::iface
