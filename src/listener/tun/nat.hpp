// The flow table of the system stack. Each TCP flow routed into the device gets a port of its
// own; its packets are rewritten to come from the device's peer address and that port and to go
// to the engine's local listener, so the kernel's own TCP terminates them. The listener's replies
// are found again by that port and rewritten back to the original addresses.
//
// A flow lives while its accepted connection is served and for `linger` after its last packet
// once the connection ended (or was never accepted), which covers the closing handshake and the
// kernel's TIME_WAIT on the listener side. Ports are handed out in turn, so a freed one comes back
// only after every other port was used.
//
// Thread-safe: the device pump and the accepting tasks share one table.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/time.hpp"
#include "listener/tun/packet.hpp"

namespace ferrox::listener::tun {

class NatTable {
 public:
  struct Flow {
    Endpoint src;  // the client as it addressed the packet
    Endpoint dst;  // the destination it asked for
  };

  static constexpr uint16_t kFirstPort = 1024;

  explicit NatTable(Duration linger) : linger_(linger) {}

  // The port of the flow from `src` to `dst`. A flow without one gets one only when `create` (the
  // opening SYN); none when not found or when every port is in use.
  std::optional<uint16_t> Outbound(const Endpoint& src, const Endpoint& dst, bool create, Duration now);
  // The flow of `port`, touched; none when the port is free.
  std::optional<Flow> Inbound(uint16_t port, Duration now);
  // Marks the flow's connection as being served (no expiry) or ended.
  void SetServed(uint16_t port, bool served, Duration now);
  // Frees the ports of flows not served and idle for longer than the linger time; returns how many.
  size_t Sweep(Duration now);
  size_t Size() const;

 private:
  struct Key {
    Endpoint src, dst;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };
  struct Entry {
    Flow flow;
    Duration last_seen{};
    bool served = false;
  };

  Duration linger_;
  mutable std::mutex mu_;
  std::unordered_map<Key, uint16_t, KeyHash> by_key_;
  std::unordered_map<uint16_t, Entry> by_port_;
  uint32_t next_ = kFirstPort;
};

}  // namespace ferrox::listener::tun
