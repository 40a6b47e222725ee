// What the dialer adds to the general settings (constant/settings.hpp): the TUN listener's interface
// finder and routing mark, and whether the kernel allows fast open. Each is read at every use, so a
// change affects only dials that start afterwards.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "common/net/netip.hpp"
#include "component/resolver/resolver.hpp"

namespace ferrox::component::dialer {

// Chooses the interface to bind for a destination (the TUN listener's automatic detection).
class InterfaceFinder {
 public:
  virtual ~InterfaceFinder() = default;
  // The interface name for `destination`, empty when there is none.
  virtual std::string FindInterfaceName(const common::net::IPAddr& destination) = 0;
};

// The mark the TUN listener takes for its strict routes while the settings name none; 0 when none.
// The listener sets it only from 0 and clears it only while it still holds its own (compare and
// exchange).
extern std::atomic<int32_t> TunRoutingMark;
// The routing mark of a dial that names none: the settings' mark, else the TUN listener's.
int32_t RoutingMark();
// The TUN listener installs its finder only into an empty slot and removes it only while the slot
// still holds it (CompareAndSwap); there is none unless a TUN listener runs.
extern resolver::SparseSlot<InterfaceFinder> GlobalInterfaceFinder;
// Fast open is available unless the kernel refuses it (net.ipv4.tcp_fastopen without the client
// bit), checked once at start.
extern std::atomic<bool> TfoUnavailable;

}  // namespace ferrox::component::dialer
