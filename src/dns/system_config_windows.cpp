// Windows lists its DNS servers per network adapter, not in a file: the path is not read.
#include "dns/system.hpp"
#include "platform/adapters.hpp"

namespace ferrox::dns {

Result<std::vector<std::string>> dnsReadConfig(const std::string&) {
  const auto adapters = TRY(platform::ReadAdapters());
  return platform::AdapterDnsServers(adapters);
}

}  // namespace ferrox::dns
