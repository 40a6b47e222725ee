/*
 * Moves single datagrams through a kernel UDP socket, turning Addrs into kernel endpoints on the
 * way out and back on the way in. Each read or write starts an Asio call inside the Run of the
 * socket's DeadlineIo for that direction, and its IoResult comes back as the method's answer.
 * WaitReady takes the same path without moving bytes, for the segment calls, which call the kernel
 * themselves and wait here when it would block.
 */
#include "common/net/udp_conn.hpp"

#include <boost/asio/append.hpp>

#include "common/net/asio_error.hpp"
#include "common/net/deadline/socket_deadline.hpp"
#include "common/net/deadline/socket_io.hpp"

namespace ferrox::common::net {

namespace ip = asio::ip;

Addr UdpAddr(const ip::udp::endpoint& ep) {
  return Addr::Udp(AddrPort{IPAddr::FromAsio(ep.address()).Unmap(), ep.port()});
}

Result<std::shared_ptr<UdpConn>> UdpConn::Listen(const Executor& ex, const ip::udp::endpoint& ep) {
  auto socket = TRY(detail::OpenDescriptor<ip::udp::socket>(ex, ep.protocol(), SOCK_DGRAM));
  boost::system::error_code ec;
  socket.bind(ep, ec);
  if (ec) return FromAsio(ec);
  return Make(std::move(socket));
}

std::shared_ptr<UdpConn> UdpConn::Make(ip::udp::socket socket) {
  return std::make_shared<UdpConn>(Private{}, std::move(socket));
}

UdpConn::UdpConn(Private, ip::udp::socket socket)
    : ex_(socket.get_executor()), socket_(std::move(socket)) {
  // The address is asked for once, so the socket must be bound by now, as Listen does; on failure
  // local_ stays empty and v6_ false.
  boost::system::error_code ec;
  auto local = socket_.Get().local_endpoint(ec);
  if (!ec) local_ = UdpAddr(local);
  v6_ = !ec && local.protocol() == ip::udp::v6();
}

Task<PacketConn::ReadFromResult> UdpConn::ReadFrom(std::span<std::byte> buf) {
  auto self = shared_from_this();
  ip::udp::endpoint from;
  IoResult r = co_await socket_.Io().Run(detail::DeadlineIo::kRead, [&](auto handler) {
    socket_.Get().async_receive_from(asio::buffer(buf.data(), buf.size()), from, std::move(handler));
  });
  ReadFromResult out{r.n, {}, r.err};
  // The sender is filled in by a successful receive only; after an error it stays empty.
  if (!r.err) out.from = UdpAddr(from);
  co_return out;
}

Result<ip::udp::endpoint> UdpConn::Destination(const Addr& to) const {
  const AddrPort* ap = to.IP();
  if (!ap) return Error::FromErrno(EINVAL);
  ip::address addr = ap->addr.ToAsio();
  // An IPv4 peer on an IPv6 socket goes out as its mapped form.
  if (addr.is_v4() && v6_) {
    addr = ip::make_address_v6(ip::v4_mapped, addr.to_v4());
  }
  return ip::udp::endpoint(addr, ap->port);
}

Task<IoResult> UdpConn::WriteTo(std::span<const std::byte> data, const Addr& to) {
  auto dest = Destination(to);
  if (!dest) co_return IoResult{0, dest.error()};
  auto self = shared_from_this();
  co_return co_await socket_.Io().Run(detail::DeadlineIo::kWrite, [&](auto handler) {
    socket_.Get().async_send_to(asio::buffer(data.data(), data.size()), *dest, std::move(handler));
  });
}

Task<Error> UdpConn::WaitReady(bool write) {
  const auto dir = write ? detail::DeadlineIo::kWrite : detail::DeadlineIo::kRead;
  const auto what = write ? ip::udp::socket::wait_write : ip::udp::socket::wait_read;
  IoResult r = co_await socket_.Io().Run(dir, [&](auto handler) {
    // A wait completes with an error code alone; the appended zero fills the byte count that reads
    // and writes report.
    socket_.Get().async_wait(what, asio::append(std::move(handler), size_t{0}));
  });
  co_return r.err;
}

}  // namespace ferrox::common::net
