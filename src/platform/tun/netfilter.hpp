// The packet filter rules that the automatic routes need beside their policy rules, which match
// neither a sender's hardware address nor a socket bound to an interface (the kernel sends such a
// socket's packets out on its interface when no rule gives it a route):
//
// - hardware-address lists: forwarded packets from a listed address are marked in the mangle
//   table's PREROUTING, and the policy rules route by those marks (taken: into the device's table;
//   left alone: the main table);
// - strict routes: the filter table's OUTPUT drops local traffic that the routes send into the
//   device but that leaves by another interface all the same (a bound socket, or a family without
//   a device address), unless it carries the engine's own mark, is excluded, or is for the
//   interface's own link. The sender sees EPERM.
//
// The rules live in chains of their own, named after the routing table, so that they are found and
// removed again, also when a process died with them installed. Installed and removed through
// iptables-restore and iptables (ip6tables for IPv6).
//
// Synchronous: runs the programs and waits for them; for setup code, not an I/O thread.
#pragma once

#include <string>

#include "platform/tun/device.hpp"

namespace ferrox::platform::tun {

// What one family's filter rules are made of.
struct FilterSpec {
  int family = 0;  // AF_INET or AF_INET6
  std::string device;
  // The family has an address on the device, so its traffic has a route into it.
  bool served = false;
  const RouteOptions* options = nullptr;
};

// True when the options need filter rules at all.
bool NeedsFilter(const RouteOptions& options);

// The iptables-restore input that installs the family's chains and their jumps.
std::string FilterScript(const FilterSpec& spec);

// Installs the family's chains; the error carries the program's own message.
Error InstallFilter(const FilterSpec& spec);

// Removes the family's chains of the routing table `table`, every jump to them included; nothing
// to remove is no error.
Error RemoveFilter(int family, int table);

}  // namespace ferrox::platform::tun
