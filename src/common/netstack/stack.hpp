// A user-space TCP/IP stack for tunnels that carry IP packets but have no kernel device (the
// WireGuard adapter, later the CONNECT-IP one). It is lwIP, run without a thread of its own: the
// whole process shares one lwIP instance on one strand, its timers run on the clock seam, and each
// Stack is one interface of it that owns the tunnel's local addresses.
//
// Packets: the tunnel hands received IP packets to Input and gets the stack's outgoing packets
// through the output callback, both on the strand. TCP endpoints are common::net::Conn and UDP
// endpoints common::net::PacketConn, usable from any executor.
//
// Known ceiling: lwIP's receive window is 64 KiB per connection (no window scaling in the
// packaged build's effective settings), so one TCP connection moves at most 64 KiB per round trip.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "common/net/conn.hpp"
#include "common/net/netip.hpp"
#include "context/context.hpp"

namespace ferrox::common::netstack {

// The strand every lwIP call runs on.
Executor StackStrand();

class Stack {
 public:
  // Receives each IP packet the stack sends; called on the strand.
  using Output = std::function<void(std::span<const uint8_t> ip)>;

  virtual ~Stack() = default;

  // Feeds one received IP packet; a packet not addressed to one of the local addresses, or sent
  // from an address CheckDestination refuses, is dropped. An ICMP "packet too big" (PacketTooBig
  // in icmp.hpp) for one of the TCP connections lowers that connection's segment size to the MTU
  // it names. On the strand.
  virtual void Input(std::span<const uint8_t> ip) = 0;
  // Nil when the stack can send to `to`; else why not (a loopback address or one of the stack's
  // own: dials and datagrams to them fail with this error). Any thread.
  virtual Error CheckDestination(const net::IPAddr& to) const = 0;
  // Opens a TCP connection to `dst` from the local address of its family. Any executor; the
  // connection's operations may be used from any executor.
  virtual Task<Result<net::ConnPtr>> DialTcp(context::ContextPtr ctx, net::AddrPort dst) = 0;
  // A UDP endpoint on a free local port that sends to any address. Any thread.
  virtual Result<net::PacketConnPtr> ListenUdp() = 0;
  // Removes the interface; connections on it fail from then on, and the output callback is not
  // called once this has returned. Any thread, idempotent.
  virtual void Close() = 0;
  virtual size_t Mtu() const = 0;
};
using StackPtr = std::shared_ptr<Stack>;

// A stack with `local` as its addresses (at most one IPv4 and one IPv6 address is used) and the
// given MTU. Any thread.
Result<StackPtr> NewStack(const std::vector<net::Prefix>& local, size_t mtu, Stack::Output output);

}  // namespace ferrox::common::netstack
