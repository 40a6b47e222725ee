#include "component/http/addr.hpp"

#include <charconv>

#include "common/net/netip.hpp"

namespace ferrox::component::http {

void NetAddr::SetAddrFromRequest(std::string_view remote_addr, const std::optional<common::net::Addr>& local_addr) {
  if (!remote_addr.empty()) {
    // Split exactly as the connection record does: a bad port reads as 0, a mapped IPv4 address
    // comes back as IPv4, and a host that is no IP literal leaves the address without IP.
    if (auto split = common::net::SplitHostPort(remote_addr)) {
      const std::string& text = split->port;
      uint16_t port = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
      if (ec != std::errc() || end != text.data() + text.size()) port = 0;
      const auto ip = common::net::IPAddr::TryParse(split->host);
      remote_addr_ = common::net::Addr::Tcp(common::net::AddrPort{ip ? ip->Unmap() : common::net::IPAddr{}, port});
    }
  }
  if (local_addr.has_value()) local_addr_ = *local_addr;
}

}  // namespace ferrox::component::http
