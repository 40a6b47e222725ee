// The tunnel's UDP workers: datagrams queue per client address (hashed onto a fixed set of queues,
// so one client's datagrams stay in order) and a worker per queue hands them to the UDP road.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/maphash/maphash.hpp"
#include "common/runtime/runtime.hpp"
#include "tunnel/tunnel.hpp"

namespace ferrox::tunnel {

class Tunnel::UdpWorkers {
 public:
  using Channel =
      asio::experimental::concurrent_channel<void(boost::system::error_code, constant::PacketAdapterPtr)>;

  static constexpr size_t kQueueSize = 64;

  UdpWorkers(Tunnel& tunnel, size_t n) : seed_(common::maphash::MakeSeed()), shared_(std::make_shared<Shared>()) {
    for (size_t i = 0; i < n; ++i) {
      shared_->queues.push_back(std::make_unique<Channel>(common::runtime::IoExecutor(), kQueueSize));
    }
    for (size_t i = 0; i < n; ++i) {
      common::runtime::Spawn(shared_->queues[i]->get_executor(), Run(tunnel.weak_from_this(), shared_, i),
                             "udp worker");
    }
  }
  // The workers own the queues with us: a worker between two receives still
  // holds them after the tunnel is gone and sees the close on its next one.
  ~UdpWorkers() {
    for (auto& q : shared_->queues) q->close();
  }

  // Queues without waiting; a full queue drops the datagram.
  void Put(const constant::PacketAdapterPtr& packet) {
    auto& queues = shared_->queues;
    Channel& q = *queues[common::maphash::Comparable(seed_, packet->Key()) % queues.size()];
    shared_->queued.fetch_add(1, std::memory_order_relaxed);
    if (!q.try_send(boost::system::error_code{}, packet)) {
      shared_->queued.fetch_sub(1, std::memory_order_relaxed);
      packet->Drop();
    }
  }
  int64_t Queued() const { return shared_->queued.load(std::memory_order_relaxed); }

 private:
  struct Shared {
    std::vector<std::unique_ptr<Channel>> queues;
    std::atomic<int64_t> queued{0};
  };

  static Task<void> Run(std::weak_ptr<Tunnel> weak, std::shared_ptr<Shared> shared, size_t index) {
    Channel& q = *shared->queues[index];
    for (;;) {
      auto [ec, packet] = co_await q.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      shared->queued.fetch_sub(1, std::memory_order_relaxed);
      auto tunnel = weak.lock();
      if (!tunnel) {
        packet->Drop();
        co_return;
      }
      co_await tunnel->HandleUDPConn(std::move(packet));
    }
  }

  common::maphash::Seed seed_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace ferrox::tunnel
