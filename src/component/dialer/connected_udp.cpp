#include "component/dialer/connected_udp.hpp"

#include "common/net/udp_conn.hpp"

namespace ferrox::component::dialer {

using common::net::detail::DeadlineIo;

ConnectedUdpConn::ConnectedUdpConn(Private, asio::ip::udp::socket socket)
    : ex_(socket.get_executor()),
      socket_(std::move(socket)),
      io_(std::make_shared<DeadlineIo>(ex_)),
      fd_(socket_.native_handle()) {
  boost::system::error_code ec;
  auto local = socket_.local_endpoint(ec);
  if (!ec) local_ = common::net::UdpAddr(local);
  auto remote = socket_.remote_endpoint(ec);
  if (!ec) remote_ = common::net::UdpAddr(remote);
}

Task<IoResult> ConnectedUdpConn::Read(std::span<std::byte> buf) {
  auto self = shared_from_this();
  co_return co_await io_->Run(DeadlineIo::kRead, [&](auto handler) {
    socket_.async_receive(asio::buffer(buf.data(), buf.size()), std::move(handler));
  });
}

Task<IoResult> ConnectedUdpConn::Write(std::span<const std::byte> data) {
  auto self = shared_from_this();
  co_return co_await io_->Run(DeadlineIo::kWrite, [&](auto handler) {
    socket_.async_send(asio::buffer(data.data(), data.size()), std::move(handler));
  });
}

Error ConnectedUdpConn::Close() {
  bool first = io_->Close([this] {
    boost::system::error_code ec;
    socket_.close(ec);
  });
  return first ? Error{} : Error::Closed();
}

Error ConnectedUdpConn::SetReadDeadline(common::net::Deadline d) {
  if (io_->IsClosed()) return Error::Closed();
  io_->SetDeadline(DeadlineIo::kRead, d);
  return {};
}

Error ConnectedUdpConn::SetWriteDeadline(common::net::Deadline d) {
  if (io_->IsClosed()) return Error::Closed();
  io_->SetDeadline(DeadlineIo::kWrite, d);
  return {};
}

int ConnectedUdpConn::NativeHandle() const {
  return io_->Locked([this](bool closed) { return closed ? -1 : fd_; });
}

}  // namespace ferrox::component::dialer
