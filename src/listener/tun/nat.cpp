/*
 * Gives each source and destination pair a port of its own and finds the pair again from that
 * port. Two maps, one per direction, are guarded by one mutex and must change together. Outbound
 * adds flows, Inbound looks them up, and Sweep removes those that are idle and not being served.
 */
#include "listener/tun/nat.hpp"

#include <string_view>

namespace ferrox::listener::tun {

size_t NatTable::KeyHash::operator()(const Key& k) const noexcept {
  size_t h = std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(k.src.ip.b.data()), k.src.ip.size()));
  // The factor keeps equal source and destination addresses from cancelling out to 0 in the XOR.
  h ^= std::hash<std::string_view>()(
           std::string_view(reinterpret_cast<const char*>(k.dst.ip.b.data()), k.dst.ip.size())) *
       31;
  return h ^ (static_cast<size_t>(k.src.port) << 16 | k.dst.port) * 0x9e3779b97f4a7c15ULL;
}

std::optional<uint16_t> NatTable::Outbound(const Endpoint& src, const Endpoint& dst, bool create, Duration now) {
  std::lock_guard lock(mu_);
  const Key key{src, dst};
  if (auto it = by_key_.find(key); it != by_key_.end()) {
    by_port_[it->second].last_seen = now;
    return it->second;
  }
  if (!create) return std::nullopt;
  constexpr uint32_t kPorts = 65536 - kFirstPort;
  // A full table is refused at once, without trying every port.
  if (by_port_.size() >= kPorts) return std::nullopt;
  for (uint32_t i = 0; i < kPorts; ++i) {
    const auto port = static_cast<uint16_t>(next_);
    // The search goes on from the last port given and wraps after 65535, so a freed port is not
    // reused straight away.
    next_ = next_ == 65535 ? kFirstPort : next_ + 1;
    if (by_port_.count(port)) continue;
    by_port_[port] = Entry{{src, dst}, now, false};
    by_key_[key] = port;
    return port;
  }
  return std::nullopt;
}

std::optional<NatTable::Flow> NatTable::Inbound(uint16_t port, Duration now) {
  std::lock_guard lock(mu_);
  auto it = by_port_.find(port);
  if (it == by_port_.end()) return std::nullopt;
  it->second.last_seen = now;
  return it->second.flow;
}

void NatTable::SetServed(uint16_t port, bool served, Duration now) {
  std::lock_guard lock(mu_);
  auto it = by_port_.find(port);
  if (it == by_port_.end()) return;
  it->second.served = served;
  // Ending service also restarts the idle time, so the flow lingers from that moment.
  it->second.last_seen = now;
}

size_t NatTable::Sweep(Duration now) {
  std::lock_guard lock(mu_);
  size_t freed = 0;
  for (auto it = by_port_.begin(); it != by_port_.end();) {
    // A flow idle for exactly linger_ stays; a served one stays however long it is idle.
    if (!it->second.served && now - it->second.last_seen > linger_) {
      // The key is built from the entry, so it has to go first.
      by_key_.erase(Key{it->second.flow.src, it->second.flow.dst});
      it = by_port_.erase(it);
      ++freed;
    } else {
      ++it;
    }
  }
  return freed;
}

size_t NatTable::Size() const {
  std::lock_guard lock(mu_);
  return by_port_.size();
}

}  // namespace ferrox::listener::tun
