// The dialer's process-wide settings. Each is read atomically at every use, so a change affects
// only dials that start afterwards.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "common/net/netip.hpp"

namespace ferrox::component::dialer {

// Chooses the interface to bind for a destination (the TUN listener's automatic detection).
class InterfaceFinder {
 public:
  virtual ~InterfaceFinder() = default;
  // The interface name for `destination`, empty when there is none.
  virtual std::string FindInterfaceName(const common::net::IPAddr& destination) = 0;
};

// A text replaced atomically as a whole.
class AtomicText {
 public:
  std::string Load() const {
    auto p = v_.load(std::memory_order_acquire);
    return p ? *p : std::string();
  }
  void Store(std::string s) {
    v_.store(std::make_shared<const std::string>(std::move(s)), std::memory_order_release);
  }

 private:
  std::atomic<std::shared_ptr<const std::string>> v_;
};

// The finder slot: the TUN listener installs its finder only into an empty slot and removes it
// only while the slot still holds it (compare-and-swap).
class FinderSlot {
 public:
  std::shared_ptr<InterfaceFinder> Load() const { return p_.load(std::memory_order_acquire); }
  void Store(std::shared_ptr<InterfaceFinder> f) { p_.store(std::move(f), std::memory_order_release); }
  bool CompareAndSwap(std::shared_ptr<InterfaceFinder> expected, std::shared_ptr<InterfaceFinder> desired) {
    return p_.compare_exchange_strong(expected, std::move(desired), std::memory_order_acq_rel);
  }

 private:
  std::atomic<std::shared_ptr<InterfaceFinder>> p_;
};

bool GetTcpConcurrent();
void SetTcpConcurrent(bool on);

extern AtomicText GlobalInterfaceName;
extern std::atomic<int32_t> GlobalRoutingMark;
extern FinderSlot GlobalInterfaceFinder;
// Fast open is available unless the kernel refuses it (net.ipv4.tcp_fastopen without the client
// bit), checked once at start.
extern std::atomic<bool> TfoUnavailable;

}  // namespace ferrox::component::dialer
