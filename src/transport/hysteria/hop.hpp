// The client's port-hopping datagram connection: the server listens on a range of ports (the
// operating system redirecting them to one socket), and the client moves to a new local socket
// and a randomly drawn server port at every interval. Sockets left by a hop stay open for
// receiving until the server is heard on a newer one (or for some seconds at least), so replies to
// packets sent before a hop still arrive even when the client stays silent over several hops, as a
// download's receiver does. Everything received
// is reported as coming from one fixed address: the QUIC connection above never sees a path
// change.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/task.hpp"
#include "base/time.hpp"
#include "common/net/conn.hpp"
#include "common/net/netip.hpp"
#include "transport/hysteria/obfs.hpp"

namespace ferrox::transport::hysteria {

inline constexpr std::string_view kErrInvalidPortRange = "invalid port range";
inline constexpr std::string_view kErrInvalidPort = "invalid port";

// "80-82,443,443" gives 80, 81, 82, 443, 443 (a range in either order; duplicates kept).
Result<std::vector<uint16_t>> ParsePorts(std::string_view text);

// Opens one new local UDP socket suited to reach the server.
using ListenPacketFn = std::function<Task<Result<common::net::PacketConnPtr>>()>;

struct HopOptions {
  common::net::IPAddr server;
  std::vector<uint16_t> ports;  // not empty
  Duration interval{};          // > 0
  ObfuscatorPtr obfs;           // may be null
  ListenPacketFn listen;
};

class HopPacketConn;
using HopPacketConnPtr = std::shared_ptr<HopPacketConn>;

// Opens the first socket and starts hopping. The connection's reads report `PseudoAddr()` as the
// source; its writes ignore the destination they are given.
Task<Result<HopPacketConnPtr>> NewHopPacketConn(Executor ex, HopOptions options);

class HopPacketConn : public common::net::PacketConn {
 public:
  // The address the QUIC connection above should dial.
  virtual common::net::Addr PseudoAddr() const = 0;
  // Hops made so far.
  virtual uint64_t Hops() const = 0;
  // Hops are held until `ready` says yes: a QUIC client must not change its address before its
  // handshake is confirmed (the server drops such packets and the handshake never ends). Without
  // it the connection hops from the first interval on.
  virtual void HopWhen(std::function<bool()> ready) = 0;
};

}  // namespace ferrox::transport::hysteria
