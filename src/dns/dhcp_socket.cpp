/*
 * Ties a UDP socket to one network device and then binds the wildcard address on the given port,
 * returning the first failure as an Error.
 */
#include "dns/dhcp_socket.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace ferrox::dns {

Error BindToInterface(boost::asio::ip::udp::socket& sock, const std::string& iface, uint16_t port) {
  if (::setsockopt(sock.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, iface.c_str(), socklen_t(iface.size())) != 0) {
    return Error::FromErrno(errno);
  }
  boost::system::error_code ec;
  sock.bind(boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), port), ec);
  if (ec) return Error::FromCode(ec);
  return {};
}

}  // namespace ferrox::dns
