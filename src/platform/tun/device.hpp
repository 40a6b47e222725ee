// The kernel TUN device and the routing state the TUN listener installs around it: the device
// itself (/dev/net/tun, no packet information header), its MTU and addresses, and with automatic
// routing one routing table that sends everything into the device plus the policy rules that
// select that table. The engine's own direct connections leave by their interface binding: a
// socket bound to the physical interface finds no usable route in the device's table (its only
// routes name the device) and falls through to the main table, so it never loops back. When the
// engine marks its sockets, a rule sends marked traffic to the main table before anything else.
//
// Everything here is synchronous system calls; call it from setup code, not from an I/O thread's
// hot path.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "common/net/netip.hpp"

namespace ferrox::platform::tun {

using common::net::IPAddr;
using common::net::Prefix;

// The virtio-net header before each packet of an offloading device (the kernel's layout, in host
// byte order; the system headers that define it cannot be compiled as C++).
struct VnetHeader {
  uint8_t flags = 0;
  uint8_t gso_type = 0;
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;
};
static_assert(sizeof(VnetHeader) == 10);
// The transport checksum holds only the pseudo header's sum: the device completes it.
inline constexpr uint8_t kVnetNeedsChecksum = 1;
// gso_type of a UDP packet that stands for several datagrams of gso_size payload bytes each.
inline constexpr uint8_t kVnetGsoUdp = 5;

struct DeviceOptions {
  std::string name;
  uint32_t mtu = 9000;
  std::vector<Prefix> inet4;
  std::vector<Prefix> inet6;
  int file_descriptor = 0;  // a device opened by the host process: used as it is
  // Checksum offload: every packet crosses the device behind a virtio-net header (VnetHeaderSize),
  // its transport checksum perhaps left to the receiver. Only for a device created here; where the
  // kernel refuses the offload, the header stays and every packet is whole. Off by default: a
  // reader of plain packets (a test's peer device, say) would take each header for packet bytes.
  bool offload = false;
  // With offload, segmentation too (TCP, and UDP where the kernel has it): packets cross the
  // device as large as 64 KiB, each standing for a run of MTU-sized ones.
  bool segmentation = false;
};

// The open device. Reads and writes of whole packets on Fd() (non-blocking).
class Device {
 public:
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Creates (or attaches to) the device, sets its MTU and addresses and brings it up.
  static Result<std::unique_ptr<Device>> Open(const DeviceOptions& options);

  int Fd() const { return fd_; }
  const std::string& Name() const { return name_; }
  int Index() const { return index_; }
  // The size of the header before every packet read or written (0: packets alone).
  size_t VnetHeaderSize() const { return vnet_; }
  // Closes the descriptor; the kernel removes a device it created for us. Idempotent.
  Error Close();

 private:
  Device(int fd, std::string name, int index, bool owned, size_t vnet)
      : fd_(fd), name_(std::move(name)), index_(index), owned_(owned), vnet_(vnet) {}
  int fd_;
  std::string name_;
  int index_;
  bool owned_;
  size_t vnet_;
};

// An inclusive range of user ids or ports.
using IdRange = std::pair<uint32_t, uint32_t>;

struct RouteOptions {
  int table = 2022;
  int rule_priority = 9000;
  // Only these users' traffic and the traffic arriving by these interfaces ("lo" is the host's
  // own) enters the device; both empty: all traffic.
  std::vector<IdRange> include_uid;
  std::vector<std::string> include_interface;
  // Traffic kept on the main table.
  std::vector<IdRange> exclude_uid;
  std::vector<IdRange> exclude_src_port;
  std::vector<IdRange> exclude_dst_port;
  std::vector<std::string> exclude_interface;
  // Forwarded traffic from these hardware addresses (lower-case "aa:bb:cc:dd:ee:ff") enters the
  // device, or stays on the main table; the packet filter marks it with these marks on the way
  // (netfilter.hpp).
  std::vector<std::string> include_mac;
  std::vector<std::string> exclude_mac;
  uint32_t include_mac_mark = 8227;
  uint32_t exclude_mac_mark = 8228;
  // The selected traffic of a family without a device address is unreachable instead of leaving
  // by another interface, and selected local traffic that leaves by another interface anyway (a
  // socket bound to one) is dropped by the packet filter (netfilter.hpp).
  bool strict_route = false;
  // The engine's own sockets carry this mark (0: none); they always use the main table.
  uint32_t own_mark = 0;
  // Destinations sent into the device; empty means every destination of the family that has a
  // device address.
  std::vector<Prefix> inet4_routes;
  std::vector<Prefix> inet6_routes;
  // Destinations kept on the main table.
  std::vector<Prefix> inet4_exclude;
  std::vector<Prefix> inet6_exclude;
};

// The routes and rules installed for one device, removed again by Remove (or the destructor).
// Rules at the two priorities and filter chains of the table that a process left behind when it
// died are removed before anything is installed.
class Routes {
 public:
  ~Routes();
  Routes(const Routes&) = delete;
  Routes& operator=(const Routes&) = delete;
  static Result<std::unique_ptr<Routes>> Install(const Device& device, const DeviceOptions& device_options,
                                                 const RouteOptions& options);
  // Every removal runs; the last failure is returned.
  Error Remove();

  // One policy rule: the selectors that are set must all match.
  struct Rule {
    int family = 0;
    int priority = 0;
    int table = 0;  // 0: unreachable
    Prefix to;      // invalid: every destination
    std::optional<IdRange> uid, sport, dport;
    std::string iif;
    uint32_t mark = 0;
  };

 private:
  Routes() = default;
  Error InstallFamily(int af, const Device& device, const std::vector<Prefix>& addrs, const std::vector<Prefix>& routes,
                      const std::vector<Prefix>& exclude, const RouteOptions& options);
  int ifindex_ = 0;
  int table_ = 0;
  std::vector<int> filtered_;  // families with filter chains
  std::vector<Prefix> routes_;
  std::vector<Rule> rules_;
  bool removed_ = false;
};

// The interface of the main table's default route ("" when there is none), IPv4 first, then IPv6,
// in the calling thread's network namespace.
std::string DefaultInterfaceName();

// Watches the routing and link changes the kernel announces and calls `changed` with the new
// default interface name ("" when it is lost) whenever it differs from the last one seen. The
// callback runs on the monitor's own thread; it starts in the namespace of the thread that
// starts it.
class DefaultInterfaceMonitor {
 public:
  using Callback = std::function<void(const std::string&)>;
  ~DefaultInterfaceMonitor();
  DefaultInterfaceMonitor(const DefaultInterfaceMonitor&) = delete;
  DefaultInterfaceMonitor& operator=(const DefaultInterfaceMonitor&) = delete;
  static Result<std::unique_ptr<DefaultInterfaceMonitor>> Start(Callback changed);
  const std::string& Current() const { return current_; }  // as the monitor started
  // Stops the thread. Idempotent; not from the callback.
  void Close();

 private:
  DefaultInterfaceMonitor() = default;
  void Run();
  Callback changed_;
  std::string current_;
  int nl_ = -1;
  int stop_ = -1;
  std::thread thread_;
};
// The interface that holds `addr` as one of its addresses, else one whose prefix contains it.
std::string InterfaceNameByAddr(const IPAddr& addr);

}  // namespace ferrox::platform::tun
