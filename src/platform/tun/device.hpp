// The kernel TUN device and the routing state the TUN listener installs around it: the device
// itself (/dev/net/tun, no packet information header), its MTU and addresses, and with automatic
// routing one routing table that sends everything into the device plus the policy rules that
// select that table. The engine's own direct connections leave by their interface binding: a
// socket bound to the physical interface finds no usable route in the device's table (its only
// routes name the device) and falls through to the main table, so it never loops back.
//
// Everything here is synchronous system calls; call it from setup code, not from an I/O thread's
// hot path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "common/net/netip.hpp"

namespace ferrox::platform::tun {

using common::net::IPAddr;
using common::net::Prefix;

struct DeviceOptions {
  std::string name;
  uint32_t mtu = 9000;
  std::vector<Prefix> inet4;
  std::vector<Prefix> inet6;
  int file_descriptor = 0;  // a device opened by the host process: used as it is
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
  // Closes the descriptor; the kernel removes a device it created for us. Idempotent.
  Error Close();

 private:
  Device(int fd, std::string name, int index, bool owned) : fd_(fd), name_(std::move(name)), index_(index), owned_(owned) {}
  int fd_;
  std::string name_;
  int index_;
  bool owned_;
};

struct RouteOptions {
  int table = 2022;
  int rule_priority = 9000;
  // Destinations sent into the device; empty means every destination of the family that has a
  // device address.
  std::vector<Prefix> inet4_routes;
  std::vector<Prefix> inet6_routes;
  // Destinations kept on the main table.
  std::vector<Prefix> inet4_exclude;
  std::vector<Prefix> inet6_exclude;
};

// The routes and rules installed for one device, removed again by Remove (or the destructor).
class Routes {
 public:
  ~Routes();
  Routes(const Routes&) = delete;
  Routes& operator=(const Routes&) = delete;
  static Result<std::unique_ptr<Routes>> Install(const Device& device, const DeviceOptions& device_options,
                                                 const RouteOptions& options);
  // Every removal runs; the last failure is returned.
  Error Remove();

 private:
  Routes() = default;
  struct Rule {
    int family;
    Prefix to;  // invalid: every destination
    int table;
    int priority;
  };
  int ifindex_ = 0;
  int table_ = 0;
  std::vector<Prefix> routes_;
  std::vector<Rule> rules_;
  bool removed_ = false;
};

// The interface of the main table's default route ("" when there is none), IPv4 first, then IPv6.
std::string DefaultInterfaceName();
// The interface that holds `addr` as one of its addresses, else one whose prefix contains it.
std::string InterfaceNameByAddr(const IPAddr& addr);

}  // namespace ferrox::platform::tun
