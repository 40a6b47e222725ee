#include "common/httputils/addr.hpp"

#include "constant/metadata.hpp"

namespace ferrox::common::httputils {

void NetAddr::SetAddrFromRequest(std::string_view remote_addr, const std::optional<net::Addr>& local_addr) {
  if (!remote_addr.empty()) {
    // Split exactly as the connection record does: a bad port reads as 0, a mapped IPv4 address
    // comes back as IPv4, and a host that is no IP literal leaves the address without IP.
    constant::Metadata parsed;
    if (!parsed.SetRemoteAddress(remote_addr)) {
      remote_addr_ = net::Addr::Tcp(net::AddrPort{parsed.DstIP, parsed.DstPort});
    }
  }
  if (local_addr.has_value()) local_addr_ = *local_addr;
}

}  // namespace ferrox::common::httputils
