// The parking lot under the async primitives: a mutex-guarded state plus a FIFO of parked
// coroutines. A parked wait honours per-operation cancellation (the `||` operator, a context
// binding) and completes with operation_aborted when cancelled. Completions are always posted to
// the waiter's own executor, never run inside the call that releases them, so Set/Unlock/Release
// may be called from any thread and under any lock of the caller.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/task.hpp"

namespace ferrox::common::runtime::detail {

// A parked completion, type-erased. (Not asio::any_completion_handler: wrapping the handler in it
// in Boost 1.81 stops the cancellation slot assigned just before from ever being emitted.)
class WaitHandler {
 public:
  WaitHandler() = default;
  template <typename Handler>
  explicit WaitHandler(Handler h) : p_(std::make_unique<Impl<Handler>>(std::move(h))) {}
  explicit operator bool() const { return p_ != nullptr; }
  // Posts the completion to the handler's own executor.
  void Post(boost::system::error_code ec) && { std::exchange(p_, nullptr)->Post(ec); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void Post(boost::system::error_code ec) = 0;
  };
  template <typename Handler>
  struct Impl final : Base {
    explicit Impl(Handler h) : handler(std::move(h)) {}
    void Post(boost::system::error_code ec) override {
      auto ex = asio::get_associated_executor(handler, asio::system_executor());
      asio::post(ex, asio::append(std::move(handler), ec));
    }
    Handler handler;
  };
  std::unique_ptr<Base> p_;
};

inline void CompleteWaiter(WaitHandler h, boost::system::error_code ec) { std::move(h).Post(ec); }

// State is the primitive's own data (a flag, a count); it is only touched under `mu`.
template <typename State>
class WaitQueue {
 public:
  struct Core {
    std::mutex mu;
    State state{};
    struct Waiter {
      uint64_t id;
      WaitHandler handler;
    };
    std::list<Waiter> waiters;
    uint64_t next_id = 1;

    // Removes and cancels the waiter `id` if it is still parked.
    void Cancel(uint64_t id) {
      WaitHandler h;
      {
        std::lock_guard lock(mu);
        for (auto it = waiters.begin(); it != waiters.end(); ++it) {
          if (it->id == id) {
            h = std::move(it->handler);
            waiters.erase(it);
            break;
          }
        }
      }
      if (h) CompleteWaiter(std::move(h), asio::error::operation_aborted);
    }
  };

  WaitQueue() : core_(std::make_shared<Core>()) {}

  Core& core() { return *core_; }

  // Waits until `ready(state)` (called under the lock) returns true, or until a Release hands
  // this waiter over. True when granted, false when the wait was cancelled.
  template <typename Ready>
  Task<bool> Wait(Ready ready) {
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token),
                                             void(boost::system::error_code)>(
        [this, &ready](auto handler) {
          std::unique_lock lock(core_->mu);
          if (ready(core_->state)) {
            lock.unlock();
            CompleteWaiter(WaitHandler(std::move(handler)), {});
            return;
          }
          uint64_t id = core_->next_id++;
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<Core>(core_), id](asio::cancellation_type) {
              if (auto core = weak.lock()) core->Cancel(id);
            });
          }
          core_->waiters.push_back({id, WaitHandler(std::move(handler))});
        },
        token);
    co_return !ec;
  }

  // Under the lock: `step(state, parked)` decides what to release and returns how many waiters,
  // from the front, are granted. Those are completed after the lock is dropped.
  template <typename Step>
  void Release(Step step) {
    std::vector<WaitHandler> granted;
    {
      std::lock_guard lock(core_->mu);
      size_t n = step(core_->state, core_->waiters.size());
      for (size_t i = 0; i < n && !core_->waiters.empty(); ++i) {
        granted.push_back(std::move(core_->waiters.front().handler));
        core_->waiters.pop_front();
      }
    }
    for (auto& h : granted) CompleteWaiter(std::move(h), {});
  }

  // Hands every parked waiter over; for waiters that re-check a condition of their own.
  void ReleaseAll() {
    Release([](State&, size_t parked) { return parked; });
  }

  // How many waiters are parked.
  size_t Parked() {
    std::lock_guard lock(core_->mu);
    return core_->waiters.size();
  }

  // Reads or changes the state under the lock.
  template <typename Fn>
  auto With(Fn fn) {
    std::lock_guard lock(core_->mu);
    return fn(core_->state);
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace ferrox::common::runtime::detail
