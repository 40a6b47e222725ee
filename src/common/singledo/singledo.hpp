// Single runs one call at a time, without a key, and reuses its result (successful or failed) for
// a fixed period measured on the monotonic clock from the call's end. Callers that arrive while a
// call runs wait for it and share its result. Reset forgets both the running call and the last
// result: the next Do starts a new call at once.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/task.hpp"
#include "common/singleflight/call.hpp"

namespace ferrox::common::singledo {

template <typename V>
using Result = singleflight::Result<V>;

template <typename V>
class Single {
 public:
  explicit Single(Duration wait) : state_(std::make_shared<State>()) { state_->wait = wait; }

  // fn: () -> Task<ferrox::Result<V>>.
  template <typename F>
  Task<Result<V>> Do(F fn) {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Call> call;
    ChanPtr wait;
    {
      std::lock_guard lock(state_->mux);
      if (state_->result && GetClock().Monotonic() - state_->result->time < state_->wait) {
        co_return Result<V>{state_->result->val, state_->result->err, true};
      }
      state_->result.reset();
      if (state_->call) {
        wait = std::make_shared<Chan>(ex, 1);
        state_->call->waiters.push_back(wait);
      } else {
        call = std::make_shared<Call>();
        state_->call = call;
      }
    }
    if (wait) co_return co_await singleflight::Receive<V>(std::move(wait));

    Result<V> r = co_await singleflight::Invoke<V>(fn);
    std::lock_guard lock(state_->mux);
    singleflight::Deliver(call->waiters, r);  // each waiter receives it marked as shared
    if (state_->call == call) {
      state_->call.reset();
      state_->result = Last{r.Val, r.Err, GetClock().Monotonic()};
    }
    co_return r;
  }

  void Reset() {
    std::lock_guard lock(state_->mux);
    state_->call.reset();
    state_->result.reset();
  }

 private:
  using Chan = singleflight::ResultChan<V>;
  using ChanPtr = singleflight::ResultChanPtr<V>;
  struct Call {
    std::vector<ChanPtr> waiters;
  };
  struct Last {
    V val;
    Error err;
    Duration time;  // monotonic, when the call finished
  };
  struct State {
    std::mutex mux;
    Duration wait{};
    std::shared_ptr<Call> call;
    std::optional<Last> result;
  };

  std::shared_ptr<State> state_;
};

}  // namespace ferrox::common::singledo
