/*
 * Checks the setting and the 2001:0000 prefix, then rebuilds an IPv4 address and a port from the
 * last six bytes of the IPv6 address.
 */
#include "component/resolver/ip4p.hpp"

#include "component/resolver/resolver.hpp"
#include "constant/settings.hpp"
#include "log/log.hpp"

namespace ferrox::component::resolver {

std::pair<IPAddr, std::string> LookupIP4P(const IPAddr& ip, std::string port) {
  if (!ip.Is6() || !constant::ReadSettings([](const constant::Settings& s) { return s.ip4p_conversion; })) {
    return {ip, std::move(port)};
  }
  const auto& b = ip.As16Bytes();
  if (b[0] != 0x20 || b[1] != 0x01 || b[2] != 0x00 || b[3] != 0x00) return {ip, std::move(port)};
  IPAddr v4 = IPAddr::V4(b[12], b[13], b[14], b[15]);
  // The port is big-endian: bytes 0x1F and 0x90 give 0x1F90, the text "8080".
  std::string p = std::to_string(b[10] << 8 | b[11]);
  log::Debugln("Convert IP4P address {} to {}:{}", ip.String(), v4.String(), p);
  return {v4, p};
}

}  // namespace ferrox::component::resolver
