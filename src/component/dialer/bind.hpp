// What one attempt does to its socket beyond keep-alive: binding to a named interface (by index,
// or by the interface's local address), the routing-mark request, and the control hook of ICMP
// sockets.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "common/net/netip.hpp"
#include "common/sockopt/socket_config.hpp"

namespace ferrox::component::dialer {

using common::net::AddrPort;
using common::net::IPAddr;
using common::sockopt::Control;
using common::sockopt::ListenConfig;
using common::sockopt::SocketDialer;

// Binds each socket to the interface, except toward addresses that are not global unicast: on
// Linux SO_BINDTOIFINDEX (SO_BINDTODEVICE by name where the kernel lacks the index form), on
// Windows the unicast-interface options of both families (bind_socket*.cpp).
Control bindControl(int ifindex, std::string ifname, AddrPort remote);

// By index: appends bindControl for the named interface. "interface not found" when it is unknown.
Error bindIfaceToDialer(std::string_view ifname, SocketDialer& d, std::string_view network, const IPAddr& destination);
// The same for a listen configuration; returns the local address text unchanged.
Result<std::string> bindIfaceToListenConfig(std::string_view ifname, ListenConfig& lc, std::string_view network,
                                            std::string address, const AddrPort& remote);
// By local address: the dialer's local address becomes the interface's address of the family.
Error fallbackBindIfaceToDialer(std::string_view ifname, SocketDialer& d, std::string_view network,
                                const IPAddr& destination);
// Returns the local address text to listen on instead ("ip:port").
Result<std::string> fallbackBindIfaceToListenConfig(std::string_view ifname, ListenConfig& lc,
                                                    std::string_view network, std::string address,
                                                    const AddrPort& remote);
// The interface's address of the network's family (the one that holds `destination` when there is
// one) with `port`. "addr not found" when the interface has none or the network is neither TCP nor
// UDP.
Result<AddrPort> LookupLocalAddrFromIfaceName(std::string_view ifname, std::string_view network,
                                              const IPAddr& destination, uint16_t port);

// The routing mark goes on the socket (SO_MARK); a socket that cannot be marked fails. Windows has
// no marks: there both only call printMarkWarn, which
// logs "Routing mark on socket is not supported on current platform", once per process.
void bindMarkToDialer(int mark, SocketDialer& d, std::string_view network, const IPAddr& destination);
void bindMarkToListenConfig(int mark, ListenConfig& lc, std::string_view network, std::string_view address);
void printMarkWarn();

// The control hook for ICMP sockets of the TUN listener: the global interface (or the finder's
// choice for `destination`) bound as for a dial.
Control ICMPControl(const IPAddr& destination);

}  // namespace ferrox::component::dialer
