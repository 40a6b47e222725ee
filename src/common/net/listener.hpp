// Listener: accepts stream connections; the interface every server's accept loop runs on.
#pragma once

#include <memory>
#include <vector>

#include "base/result.hpp"
#include "base/task.hpp"
#include "common/net/conn.hpp"

namespace ferrox::common::net {

// Accepts stream connections. Close ends a pending Accept; Accept may be called from the
// listener's executor, Close from any thread.
class Listener {
 public:
  // One socket of a listener spread over the I/O threads, with the executor it is accepted on and
  // its connections run on.
  struct Shard {
    Executor ex;
    std::shared_ptr<Listener> listener;
  };

  virtual ~Listener() = default;
  virtual Task<Result<ConnPtr>> Accept() = 0;
  virtual Error Close() = 0;
  virtual Addr LocalAddr() const = 0;
  // A listener spread over the I/O threads binds one socket per thread to its address and the
  // kernel hands each new connection to one of them: accepting each shard on its own executor
  // keeps every connection on the thread that accepted it. Empty for a listener of one socket.
  virtual std::vector<Shard> Shards() const { return {}; }
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace ferrox::common::net
