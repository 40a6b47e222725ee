// A connected UDP socket used as a stream connection: each Write sends one datagram to the peer,
// each Read receives one (cut to the buffer). What the DNS clients get from a "udp" dial.
#pragma once

#include <memory>

#include <boost/asio/ip/udp.hpp>

#include "common/net/conn.hpp"
#include "common/net/deadline/deadline_socket.hpp"

namespace ferrox::component::dialer {

class ConnectedUdpConn final : public common::net::Conn {
 public:
  struct Private {};
  ConnectedUdpConn(Private, asio::ip::udp::socket socket);
  static std::shared_ptr<ConnectedUdpConn> Make(asio::ip::udp::socket socket) {
    return std::make_shared<ConnectedUdpConn>(Private{}, std::move(socket));
  }

  Task<IoResult> Read(std::span<std::byte> buf) override;
  using Conn::Write;
  Task<IoResult> Write(std::span<const std::byte> data) override;
  Error Close() override;
  common::net::Addr LocalAddr() const override { return local_; }
  common::net::Addr RemoteAddr() const override { return remote_; }
  Error SetReadDeadline(common::net::Deadline d) override;
  Error SetWriteDeadline(common::net::Deadline d) override;
  Executor GetExecutor() const override { return ex_; }
  int NativeHandle() const override;

 private:
  Executor ex_;
  common::net::detail::DeadlineSocket<asio::ip::udp::socket> socket_;
  common::net::Addr local_;
  common::net::Addr remote_;
};

}  // namespace ferrox::component::dialer
