// UdpConn: a PacketConn on a kernel UDP socket, with per-direction deadlines.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/ip/udp.hpp>

#include "common/net/conn.hpp"
#include "common/net/deadline/deadline_socket.hpp"

namespace ferrox::common::net {

class UdpConn final : public PacketConn {
 public:
  // Binds a new close-on-exec socket to `ep` (port 0: ephemeral).
  static Result<std::shared_ptr<UdpConn>> Listen(const Executor& ex, const asio::ip::udp::endpoint& ep);
  // Wraps an open socket whose descriptor is already close-on-exec.
  static std::shared_ptr<UdpConn> Make(asio::ip::udp::socket socket);

  Task<ReadFromResult> ReadFrom(std::span<std::byte> buf) override;
  // `to` must be an IP endpoint.
  Task<IoResult> WriteTo(std::span<const std::byte> data, const Addr& to) override;
  // Runs through UDP generic receive offload (enabled on the first call: from then on every read of
  // this socket should be a ReadSegments) and segmentation offload, where the kernel offers them.
  Task<ReadSegmentsResult> ReadSegments(std::span<std::byte> buf) override;
  Task<IoResult> WriteSegments(std::span<const std::byte> data, size_t segment, const Addr& to) override;
  Error Close() override { return socket_.Close(); }
  Addr LocalAddr() const override { return local_; }
  Error SetReadDeadline(Deadline d) override { return socket_.SetReadDeadline(d); }
  Error SetWriteDeadline(Deadline d) override { return socket_.SetWriteDeadline(d); }
  Executor GetExecutor() const override { return ex_; }
  int NativeHandle() const override { return socket_.NativeHandle(); }

  struct Private {};
  UdpConn(Private, asio::ip::udp::socket socket);

 protected:
  std::pair<ssize_t, int> CallOnDescriptor(ssize_t (*call)(int fd, void* arg), void* arg) override {
    return socket_.CallOnDescriptor(call, arg);
  }

 private:
  Result<asio::ip::udp::endpoint> Destination(const Addr& to) const;
  // Waits until the socket is readable (or writable), under its deadline.
  Task<Error> WaitReady(bool write);

  Executor ex_;
  detail::DeadlineSocket<asio::ip::udp::socket> socket_;
  bool v6_ = false;
  std::atomic<bool> gro_tried_{false};
  std::atomic<bool> gso_refused_{false};  // the kernel refused a segmented send once
  Addr local_;
};

Addr UdpAddr(const asio::ip::udp::endpoint& ep);

}  // namespace ferrox::common::net
