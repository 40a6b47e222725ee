// IP4P: an IPv6 address in 2001::/32 that carries an IPv4 address and a port (bytes 10-11 the
// port, 12-15 the IPv4 address), converted before the dialer connects when "dialer-ip4p-convert"
// is on.
#pragma once

#include <string>
#include <utility>

#include "common/net/netip.hpp"

namespace ferrox::component::resolver {

// The address and port text to connect to: unchanged unless IP4P conversion is on and `ip` is an
// IP4P address, whose own port then replaces `port`.
std::pair<common::net::IPAddr, std::string> LookupIP4P(const common::net::IPAddr& ip, std::string port);

}  // namespace ferrox::component::resolver
