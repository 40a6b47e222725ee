// The system stack: the kernel's own TCP serves the device's TCP flows. One thread pumps packets
// off the device. A TCP packet from a client is rewritten to come from the device's peer address
// (the address after the device's own) with the flow's NAT port and to go to a local listener on
// the device's address; the kernel delivers it there, and the listener's replies, routed back into
// the device, are rewritten to the original addresses. The accepted sockets are plain kernel
// sockets on any I/O thread, with no window of ours in the way.
//
// UDP datagrams (broadcast and multicast ones too, unless scoped to the device's own link) go to
// the handler one by one with a writer that builds reply packets, mapped in the tunnel by their
// source alone (endpoint-independent) or by source and destination; ICMP echo requests are answered
// by the stack or sent out through an ICMP socket and answered when the destination answers;
// other ICMP messages are sent out as they are. Fragments are put back together first. Malformed
// packets and packets of no known flow are dropped and counted.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <thread>

#include "listener/stream_server.hpp"
#include "listener/tun/handler.hpp"
#include "listener/tun/nat.hpp"
#include "listener/tun/reassembly.hpp"
#include "platform/tun/device.hpp"

namespace ferrox::listener::tun {

struct StackCounters {
  std::atomic<uint64_t> packets{0};
  std::atomic<uint64_t> malformed{0};  // not a well-formed IPv4/IPv6 TCP, UDP or ICMP packet or fragment
  std::atomic<uint64_t> no_flow{0};    // TCP not opening a flow and of no known flow
  // A family the device has no address of, a link-scoped destination, ICMP that is kept here but
  // not an echo request.
  std::atomic<uint64_t> unsupported{0};
};

class SystemStack : public std::enable_shared_from_this<SystemStack> {
 public:
  struct Options {
    std::unique_ptr<platform::tun::Device> device;  // the stack owns and closes it
    std::optional<Prefix> inet4;                    // the device's first address of each family
    std::optional<Prefix> inet6;
    TunHandlerPtr handler;
    uint32_t mtu = 9000;
    // TCP to these addresses is this host's own loopback (127.0.0.1 or ::1, the same port),
    // without rules or proxies.
    std::vector<common::net::IPAddr> loopback;
    // One UDP mapping per client address, answered from any remote address; otherwise one per
    // client and destination pair, answered only from that destination.
    bool endpoint_independent_nat = false;
  };
  // Opens the local listeners and starts the pump.
  static Result<std::shared_ptr<SystemStack>> Start(Options options);
  ~SystemStack();

  // Stops the pump, closes the listeners and the device. Idempotent, any thread but the pump.
  Error Close();

  const StackCounters& Counters() const { return counters_; }
  // Writes one packet into the device, behind `offload` (the device's offload header the packet
  // came with; nullptr: a plain packet); false when it was not taken (closed, or the kernel refused).
  bool WritePacket(std::span<const uint8_t> packet, const void* offload = nullptr);

  // Feeds one plain packet as if read from the device (the pump's own path; fuzzing and tests).
  void HandlePacket(std::span<uint8_t> packet) { HandleFrame(packet, nullptr); }

  struct Private {};
  explicit SystemStack(Private, Options options);

 private:
  // The device's reader thread and the packets written into the device: the system's own form
  // (system_stack_pump*.cpp). StartPump comes last in Start, StopPump first in Close.
  Error StartPump();
  void StopPump();
  void Pump();
  // Drops the flows and fragments past their time, at most every few seconds (`last`: the last
  // sweep). The pump's thread.
  void SweepDue(Duration& last);
  // `offload`: the device's header that came with the packet, or nullptr.
  void HandleFrame(std::span<uint8_t> packet, const void* offload);
  void HandleTCP(std::span<uint8_t> packet, const PacketView& view, const void* offload);
  void HandleUDPRun(std::span<uint8_t> packet, const PacketView& view, const platform::tun::VnetHeader* offload);
  void HandleUDP(std::span<uint8_t> packet, const PacketView& view);
  void HandleICMP(std::span<uint8_t> packet, const PacketView& view);
  static Task<void> ServeAccepted(std::shared_ptr<SystemStack> self, common::net::ConnPtr conn);
  static Task<void> ServeLoopback(common::net::ConnPtr conn, Endpoint dst);
  bool IsLoopback(const RawIP& ip) const;
  static Task<void> ForwardEcho(std::shared_ptr<SystemStack> self, std::vector<uint8_t> packet, PacketView view);
  static Task<void> ForwardICMP(std::vector<uint8_t> packet, PacketView view);

  struct Family {
    bool on = false;
    Endpoint listen;  // the local listener on the device's address
    RawIP peer;       // the address rewritten flows come from
  };
  const Family& FamilyOf(const PacketView& v) const { return v.version == 4 ? v4_ : v6_; }

  Options opts_;
  Family v4_, v6_;
  NatTable nat_;
  Reassembler fragments_;  // the pump thread's, as HandlePacket is
  StackCounters counters_;
  std::vector<StreamServerPtr> servers_;
  std::shared_mutex fd_mu_;  // writers share; Close takes it alone before the descriptor goes
  int stop_fd_ = -1;
  std::thread pump_;
  std::atomic<bool> closed_{false};
};
using SystemStackPtr = std::shared_ptr<SystemStack>;

}  // namespace ferrox::listener::tun
