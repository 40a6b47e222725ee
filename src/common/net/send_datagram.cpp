#include "common/net/send_datagram.hpp"

#include <boost/asio/ip/udp.hpp>

#include "common/net/socket_calls.hpp"

namespace ferrox::common::net {

IoResult SendDatagram(PacketConn& pc, std::span<const std::byte> data, const Addr& to) {
  const auto* ap = to.IP();
  if (!ap) return IoResult{0, Error::FromErrno(EINVAL)};
  const Addr local_addr = pc.LocalAddr();
  const auto* local = local_addr.IP();
  const bool v6_socket = local && local->addr.Is6();
  asio::ip::address addr = ap->addr.Unmap().ToAsio();
  // An IPv4 peer on an IPv6 socket goes out as its mapped form.
  if (addr.is_v4() && v6_socket) addr = asio::ip::make_address_v6(asio::ip::v4_mapped, addr.to_v4());
  const asio::ip::udp::endpoint ep(addr, ap->port);
  // Under the socket's close lock: the socket may be closed on another thread meanwhile, and a
  // descriptor closed (and reused) under the send would put the datagram on some other socket.
  auto [n, err] = pc.CallOnSocket([&](int fd) {
    return sys::SendTo(fd, data.data(), data.size(), ep.data(), static_cast<socklen_t>(ep.size()));
  });
  if (n < 0) return IoResult{0, err == EBADF ? Error::Closed() : Error::FromErrno(err)};
  return IoResult{static_cast<size_t>(n), {}};
}

}  // namespace ferrox::common::net
