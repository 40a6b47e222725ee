/*
 * Runs reads and writes of a UDP socket with a fixed peer through the deadline socket, which also
 * handles closing and both deadlines. The two addresses are copied once at construction, so they
 * can still be asked for after Close.
 */
#include "component/dialer/connected_udp.hpp"

#include "common/net/deadline/socket_deadline.hpp"
#include "common/net/udp_conn.hpp"

namespace ferrox::component::dialer {

using common::net::detail::DeadlineIo;

ConnectedUdpConn::ConnectedUdpConn(Private, asio::ip::udp::socket socket)
    : ex_(socket.get_executor()), socket_(std::move(socket)) {
  // A failed query leaves that address at its default instead of failing construction; the second
  // call overwrites ec, so neither result affects the other.
  boost::system::error_code ec;
  auto local = socket_.Get().local_endpoint(ec);
  if (!ec) local_ = common::net::UdpAddr(local);
  auto remote = socket_.Get().remote_endpoint(ec);
  if (!ec) remote_ = common::net::UdpAddr(remote);
}

Task<IoResult> ConnectedUdpConn::Read(std::span<std::byte> buf) {
  // Keeps the object, and so the socket, alive until the receive ends; buf is not copied and must
  // outlive it too.
  auto self = shared_from_this();
  co_return co_await socket_.Io().Run(DeadlineIo::kRead, [&](auto handler) {
    socket_.Get().async_receive(asio::buffer(buf.data(), buf.size()), std::move(handler));
  });
}

Task<IoResult> ConnectedUdpConn::Write(std::span<const std::byte> data) {
  auto self = shared_from_this();
  co_return co_await socket_.Io().Run(DeadlineIo::kWrite, [&](auto handler) {
    socket_.Get().async_send(asio::buffer(data.data(), data.size()), std::move(handler));
  });
}

Error ConnectedUdpConn::Close() { return socket_.Close(); }

Error ConnectedUdpConn::SetReadDeadline(common::net::Deadline d) { return socket_.SetReadDeadline(d); }

Error ConnectedUdpConn::SetWriteDeadline(common::net::Deadline d) { return socket_.SetWriteDeadline(d); }

int ConnectedUdpConn::NativeHandle() const { return socket_.NativeHandle(); }

}  // namespace ferrox::component::dialer
