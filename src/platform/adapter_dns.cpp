#include <algorithm>

#include "platform/adapters.hpp"

namespace ferrox::platform {

std::vector<std::string> AdapterDnsServers(std::span<const Adapter> adapters) {
  std::vector<std::string> out;
  for (const Adapter& a : adapters) {
    if (!a.up || !a.has_gateway) continue;
    for (const common::net::IPAddr& ip : a.dns_servers) {
      if (!ip.IsValid()) continue;
      // Site-local addresses were deprecated long ago; systems still list them as placeholders.
      if (ip.Is6() && !ip.Is4In6() && ip.data()[0] == 0xfe && ip.data()[1] == 0xc0) continue;
      std::string text = ip.String();
      if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    }
  }
  return out;
}

}  // namespace ferrox::platform
