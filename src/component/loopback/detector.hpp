// Refuses requests that come back into the engine from connections its own direct adapter opened:
// each direct adapter remembers the local endpoints of its open outgoing connections and rejects a
// new request whose source is one of them.
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "common/xsync/map.hpp"
#include "constant/adapters.hpp"
#include "constant/metadata.hpp"

namespace ferrox::component::loopback {

// "reject loopback connection"
const Error& ErrReject();

class Detector;
// No detector (nullptr) is a valid value: every operation then passes its input through.
using DetectorPtr = std::shared_ptr<Detector>;

// Nothing when DISABLE_LOOPBACK_DETECTOR is true (read once at start), else a new empty detector.
DetectorPtr NewDetector();

class Detector {
 public:
  // The connection, wrapped so that its first Close forgets its local endpoint.
  constant::ConnPtr NewConn(constant::ConnPtr conn);
  // The socket, wrapped so that its first Close forgets its local port.
  constant::PacketConnPtr NewPacketConn(constant::PacketConnPtr conn);
  // "reject loopback connection to: <remote>" for a TCP request from a recorded endpoint.
  Error CheckConn(const constant::Metadata& m);
  // The same for a UDP request from a local or loopback address with a recorded port.
  Error CheckPacketConn(const constant::Metadata& m);

 private:
  // The close callbacks of wrapped connections hold the maps weakly: a connection may be closed
  // after its detector is gone (a reload dropped the direct adapter), and then has nothing to forget.
  struct Maps {
    common::xsync::Map<std::string, bool> connMap;    // "ip:port" of open outgoing TCP connections
    common::xsync::Map<uint16_t, bool> packetConnMap;  // local ports of open outgoing UDP sockets
  };
  std::shared_ptr<Maps> maps_ = std::make_shared<Maps>();
};

// The null-safe forms the direct adapter calls.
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
