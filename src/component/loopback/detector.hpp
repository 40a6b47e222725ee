// Refuses requests that come back into the engine from connections its own direct adapter opened:
// each direct adapter remembers its open outgoing connections and rejects a new request that is
// the other end of one of them.
//
// Only an outgoing TCP connection that can come back is remembered: one to a port that a listening
// socket of the engine holds (its inbounds know a request by the address it was accepted on), or
// any while a transparent inbound is up (a redirect, TPROXY or a TUN device delivers a connection
// under the address its client first dialled, which may be anyone's).
//
// A TCP connection is known by both of its endpoints, not by its local one alone: on loopback the
// kernel lets a client's socket share a local address and port with one of ours as long as the
// two go to different remote ends, and such a client is no loop. A UDP socket has no remote end
// of its own; it is known by its bound address and port (a wildcard bind covers every local
// address).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "common/xsync/map.hpp"
#include "constant/adapters.hpp"
#include "constant/metadata.hpp"

namespace ferrox::component::loopback {

// "reject loopback connection"
const Error& ErrReject();

class Detector;
struct DetectorMaps;

// The two endpoints of a TCP connection as one small value, compared and hashed by its bytes: a
// leading byte tells which ends are IPv4 (so the families cannot meet), then each end's address
// bytes and port. Every new connection builds one or two, with no allocation and no printing.
struct EndsKey {
  static constexpr size_t kCapacity = 1 + 2 * (16 + 2);
  std::array<uint8_t, kCapacity> bytes{};  // unused bytes stay zero
  uint8_t size = 0;                        // 0: no key

  bool empty() const { return size == 0; }
  friend bool operator==(const EndsKey&, const EndsKey&) = default;
};

// A recorded outgoing TCP connection, for a connection object that forgets its pair of endpoints
// itself: the direct adapter's connections carry one instead of a wrapper (a block and ~90 bytes
// less per connection). Empty when nothing was recorded.
class Remembered {
 public:
  Remembered() = default;
  // Only before the record is shared: the moved-to record has not forgotten yet.
  Remembered(Remembered&& o) noexcept : maps_(std::move(o.maps_)), key_(std::exchange(o.key_, {})) {}

  explicit operator bool() const { return !key_.empty(); }
  // Forgets the pair on the first call from any thread; later calls (and an empty record) do nothing.
  void Forget();

 private:
  friend class Detector;
  Remembered(std::weak_ptr<DetectorMaps> maps, const EndsKey& key) : maps_(std::move(maps)), key_(key) {}

  // Held weakly: a connection may be closed after its detector is gone (a reload dropped the
  // direct adapter), and then has nothing to forget.
  std::weak_ptr<DetectorMaps> maps_;
  EndsKey key_;
  std::atomic<bool> forgotten_{false};
};

// Held by each transparent inbound from before its first connection until it is gone: while any
// is held, every outgoing TCP connection is remembered.
using TransparentHold = std::shared_ptr<const void>;
TransparentHold HoldTransparentInbound();

// No detector (nullptr) is a valid value: every operation then passes its input through.
using DetectorPtr = std::shared_ptr<Detector>;

// Nothing when DISABLE_LOOPBACK_DETECTOR is true (read once at start), else a new empty detector.
DetectorPtr NewDetector();

class Detector {
 public:
  Detector();

  // The connection, wrapped so that its first Close forgets its pair of endpoints.
  constant::ConnPtr NewConn(constant::ConnPtr conn);
  // Records the connection's pair of endpoints for a connection object that forgets them itself
  // (Remembered::Forget on its first Close); empty, recording nothing, when an end is unknown or
  // the connection cannot come back (see above).
  Remembered Remember(const common::net::Conn& conn);
  // The socket, wrapped so that its first Close forgets its local endpoint.
  constant::PacketConnPtr NewPacketConn(constant::PacketConnPtr conn);
  // "reject loopback connection to: <remote>" for a TCP request whose source is the local end of
  // a recorded connection and whose inbound end (for transparent inbounds: its original
  // destination) is that connection's remote end.
  Error CheckConn(const constant::Metadata& m);
  // The same for a UDP request from a local or loopback address and port that a recorded socket
  // is bound to.
  Error CheckPacketConn(const constant::Metadata& m);

 private:
  // Wrapped and remembering connections hold the maps weakly (Remembered).
  std::shared_ptr<DetectorMaps> maps_;
  class Forgetting;
};

// The null-safe forms the direct adapter calls.
inline Remembered Remember(const DetectorPtr& d, const common::net::Conn& c) {
  return d ? d->Remember(c) : Remembered{};
}
inline constant::ConnPtr NewConn(const DetectorPtr& d, constant::ConnPtr c) {
  return d ? d->NewConn(std::move(c)) : c;
}
inline constant::PacketConnPtr NewPacketConn(const DetectorPtr& d, constant::PacketConnPtr c) {
  return d ? d->NewPacketConn(std::move(c)) : c;
}
inline Error CheckConn(const DetectorPtr& d, const constant::Metadata& m) { return d ? d->CheckConn(m) : Error{}; }
inline Error CheckPacketConn(const DetectorPtr& d, const constant::Metadata& m) {
  return d ? d->CheckPacketConn(m) : Error{};
}

}  // namespace ferrox::component::loopback
