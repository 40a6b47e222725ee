// Listener: accepts stream connections; the interface every server's accept loop runs on.
#pragma once

#include <memory>

#include "base/result.hpp"
#include "base/task.hpp"
#include "common/net/conn.hpp"

namespace ferrox::common::net {

// Accepts stream connections. Close ends a pending Accept; Accept may be called from the
// listener's executor, Close from any thread.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual Task<Result<ConnPtr>> Accept() = 0;
  virtual Error Close() = 0;
  virtual Addr LocalAddr() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace ferrox::common::net
