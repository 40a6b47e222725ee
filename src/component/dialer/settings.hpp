// The dialer's process-wide settings. Each is read atomically at every use, so a change affects
// only dials that start afterwards.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "common/atomic/slot.hpp"
#include "common/atomic/value.hpp"
#include "common/net/netip.hpp"

namespace ferrox::component::dialer {

// Chooses the interface to bind for a destination (the TUN listener's automatic detection).
class InterfaceFinder {
 public:
  virtual ~InterfaceFinder() = default;
  // The interface name for `destination`, empty when there is none.
  virtual std::string FindInterfaceName(const common::net::IPAddr& destination) = 0;
};

bool GetTcpConcurrent();
void SetTcpConcurrent(bool on);

extern common::atomic::TypedValue<std::string> GlobalInterfaceName;
extern std::atomic<int32_t> GlobalRoutingMark;
// The TUN listener installs its finder only into an empty slot and removes it only while the slot
// still holds it (CompareAndSwap).
extern common::atomic::Slot<InterfaceFinder> GlobalInterfaceFinder;
// Fast open is available unless the kernel refuses it (net.ipv4.tcp_fastopen without the client
// bit), checked once at start.
extern std::atomic<bool> TfoUnavailable;

}  // namespace ferrox::component::dialer
