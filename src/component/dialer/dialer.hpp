// Turns a network name and a destination (a host:port text, or one already taken apart) into a
// connected socket: resolves the host through the resolver slots, combines the caller's options
// with the process-wide settings, and tries the addresses serially, in parallel, or as a race
// between the IPv4 and IPv6 families. Any number of dials run at once from any task.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/task.hpp"
#include "common/net/conn.hpp"
#include "common/net/netip.hpp"
#include "component/resolver/resolver.hpp"

namespace ferrox::component::dialer {

using common::net::AddrPort;
using common::net::ConnPtr;
using common::net::IPAddr;
using common::net::PacketConnPtr;
using context::ContextPtr;

// Replaces the socket dial of every attempt.
class NetDialer {
 public:
  virtual ~NetDialer() = default;
  virtual Task<Result<ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) = 0;
};

// The option set, a plain value copied into every call.
struct option {
  std::string interfaceName;  // empty: the settings' interface, then the installed finder
  bool fallbackBind = false;  // bind by the interface's local address instead of its index
  bool addrReuse = false;     // ListenPacket only
  int routingMark = 0;        // 0: RoutingMark()
  int network = 0;            // 4 or 6 forces that family
  int prefer = 0;             // 4 or 6: preferred family when both are raced
  bool tfo = false;
  bool mpTcp = false;
  std::shared_ptr<resolver::Resolver> resolver;  // none: the proxy server lookup resolver in force
  std::shared_ptr<NetDialer> netDialer;
};

// Each edits an option set; applied in order, so a later one wins.
using Option = std::function<void(option&)>;
Option WithInterface(std::string name);
Option WithAddrReuse(bool on);
Option WithRoutingMark(int mark);
Option WithOnlySingleStack(bool ipv4);
Option WithPreferIPv4();
Option WithPreferIPv6();
Option WithTFO(bool on);
Option WithMPTCP(bool on);
Option WithResolver(std::shared_ptr<resolver::Resolver> r);
Option WithNetDialer(std::shared_ptr<NetDialer> d);
Option WithOption(const option& o);

option applyOptions(const std::vector<Option>& options);

// `network`: "tcp", "udp", "tcp4", "tcp6", "udp4", "udp6"; `address`: host:port (IPv6 literals in
// brackets). The context bounds resolution and every attempt except fast-open attempts.
Task<Result<ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address,
                                  std::vector<Option> options = {});

// A destination already taken apart, as a connection's record holds it: an address and a port, or
// a host name and a port.
struct Destination {
  IPAddr ip;         // unset for a name
  std::string host;  // the name when ip is unset
  uint16_t port = 0;
};

// DialContext to a destination taken apart, with no host:port text in between. The host goes
// through the same lookup as the host of the equivalent text (for an address, its text form, so a
// hosts entry for that text applies), and fails the same way: a name holding '[' or ']' has no
// host:port text and is refused as that text's split is.
Task<Result<ConnPtr>> DialContext(ContextPtr ctx, std::string network, Destination destination,
                                  std::vector<Option> options = {});
// The same with the options applied already (applyOptions), as an adapter keeps them.
Task<Result<ConnPtr>> DialDestination(ContextPtr ctx, std::string network, Destination destination, option opt);

// An unconnected UDP socket on `address` (empty: any address and port) meant for `remote`. Only
// interfaceName, fallbackBind, addrReuse and routingMark are used.
Task<Result<PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                         AddrPort remote, std::vector<Option> options = {});

// A dialer holding one option set; never changes after NewDialer.
struct Dialer {
  option Opt;
  Task<Result<ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) const;
  Task<Result<PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                           AddrPort remote) const;
};
Dialer NewDialer(const std::vector<Option>& options);

// One attempt's outcome in a race.
struct dialResult {
  ConnPtr Conn;
  Error error;
  bool isPrimary = false;
};

}  // namespace ferrox::component::dialer
