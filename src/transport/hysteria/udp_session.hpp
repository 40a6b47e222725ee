// One UDP association over a client's QUIC connection, as a datagram connection: received packets
// wait in a bounded queue that the connection's datagram reader fills without ever blocking (a
// full queue drops); writes go to a sender of the protocol version's own.
#pragma once

#include <functional>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/net/conn.hpp"

namespace ferrox::transport::hysteria {

inline constexpr size_t kSessionQueue = 1024;

class UdpSession final : public common::net::PacketConn {
 public:
  using Send = std::function<Task<Error>(std::span<const std::byte> data, const common::net::Addr& to)>;
  UdpSession(Executor ex, common::net::Addr local, Send send, std::function<void()> on_close)
      : ex_(std::move(ex)), local_(std::move(local)), send_(std::move(send)), on_close_(std::move(on_close)),
        queue_(ex_, kSessionQueue) {}

  // From the datagram reader: queues one packet, dropping it when the queue is full or closed.
  void Offer(std::vector<std::byte> data, common::net::Addr from) {
    queue_.try_send(boost::system::error_code{}, Packet{std::move(data), std::move(from)});
  }

  Task<ReadFromResult> ReadFrom(std::span<std::byte> buf) override;
  Task<IoResult> WriteTo(std::span<const std::byte> data, const common::net::Addr& to) override;
  Error Close() override;
  common::net::Addr LocalAddr() const override { return local_; }
  Error SetReadDeadline(Deadline) override { return {}; }
  Error SetWriteDeadline(Deadline) override { return {}; }
  Executor GetExecutor() const override { return ex_; }

 private:
  struct Packet {
    std::vector<std::byte> data;
    common::net::Addr from;
  };
  Executor ex_;
  common::net::Addr local_;
  Send send_;
  std::function<void()> on_close_;
  asio::experimental::concurrent_channel<void(boost::system::error_code, Packet)> queue_;
  std::atomic<bool> closed_{false};
};

}  // namespace ferrox::transport::hysteria
