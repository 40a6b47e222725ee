// An asynchronous lock for the few tasks that may write one stream's records at once (the writer,
// a reader flushing an alert, a close flushing close_notify). Never held across a thread block.
#pragma once

#include <mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/task.hpp"

namespace ferrox::component::tls {

class Gate {
 public:
  explicit Gate(const Executor& ex) : handoff_(ex, 8) {}

  bool TryLock() {
    std::lock_guard lock(mu_);
    if (held_) return false;
    held_ = true;
    return true;
  }

  Task<void> Lock();

  // Passes the lock to the longest waiter, or frees it.
  void Unlock() {
    std::lock_guard lock(mu_);
    if (waiters_ > 0) {
      --waiters_;
      handoff_.try_send(boost::system::error_code{});
    } else {
      held_ = false;
    }
  }

 private:
  std::mutex mu_;
  bool held_ = false;
  int waiters_ = 0;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> handoff_;
};

}  // namespace ferrox::component::tls
