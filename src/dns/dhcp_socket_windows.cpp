#include "dns/dhcp_socket.hpp"

#include "component/dialer/bind.hpp"

namespace ferrox::dns {

// Windows ties no socket to a device: the interface's IPv4 address on `port` stands for it.
Error BindToInterface(boost::asio::ip::udp::socket& sock, const std::string& iface, uint16_t port) {
  auto local = component::dialer::LookupLocalAddrFromIfaceName(iface, "udp4", common::net::IPAddr(), port);
  if (!local) return local.error();
  boost::system::error_code ec;
  sock.bind(boost::asio::ip::udp::endpoint(local->addr.ToAsio(), local->port), ec);
  if (ec) return Error::FromCode(ec);
  return {};
}

}  // namespace ferrox::dns
