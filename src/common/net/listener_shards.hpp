// ShardedListener: one listening address served by several sockets, one per I/O thread, bound to
// the same port (SO_REUSEPORT). A server that accepts each shard on its own executor (Shards())
// serves every connection on the thread that accepted it; Accept gathers the shards for any other
// caller.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "common/net/listener.hpp"
#include "common/runtime/wait_queue.hpp"

namespace ferrox::common::net {

class ShardedListener final : public Listener, public std::enable_shared_from_this<ShardedListener> {
 public:
  // `shards` is not empty; all are bound to one address.
  explicit ShardedListener(std::vector<Shard> shards) : shards_(std::move(shards)) {}

  // The next connection of any shard (a task per shard accepts from the first call on).
  Task<Result<ConnPtr>> Accept() override;
  // Closes every shard; the first shard's result.
  Error Close() override;
  Addr LocalAddr() const override { return shards_.front().listener->LocalAddr(); }
  std::vector<Shard> Shards() const override { return shards_; }

 private:
  static Task<void> Gather(std::shared_ptr<ShardedListener> self, std::shared_ptr<Listener> shard);

  std::vector<Shard> shards_;
  std::once_flag gathering_;
  runtime::detail::WaitQueue<std::deque<Result<ConnPtr>>> accepted_;
};

}  // namespace ferrox::common::net
