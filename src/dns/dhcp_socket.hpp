// Binds the DHCP client's socket to one interface, on the client port. Linux ties the socket to
// the device (dhcp_socket.cpp); Windows binds it to the interface's own IPv4 address instead
// (dhcp_socket_windows.cpp).
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "base/result.hpp"

namespace ferrox::dns {

Error BindToInterface(boost::asio::ip::udp::socket& sock, const std::string& iface, uint16_t port);

}  // namespace ferrox::dns
