// SlowDown lets calls through freely while they succeed or fail only now and then, and delays
// each call once more than ten calls in a row have failed, with delays growing (Backoff) until a
// success.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/error.hpp"
#include "base/result.hpp"
#include "base/task.hpp"
#include "component/slowdown/backoff.hpp"
#include "context/context.hpp"

namespace ferrox::component::slowdown {

// Failures in a row that pass without delay.
inline constexpr int64_t kErrTimesBeforeWait = 10;

class SlowDown {
 public:
  // errTimes 0 and a back-off of Min 10 ms, Max 1 s, Factor 2, with jitter.
  SlowDown() : backoff_(2, true, std::chrono::milliseconds(10), std::chrono::seconds(1)) {}

  // Waits the delay of the next attempt, or until `ctx` ends (its error then). The attempt is
  // counted either way.
  Task<Error> Wait(const context::ContextPtr& ctx);

  int64_t ErrTimes() const { return err_times_.load(std::memory_order_relaxed); }
  Backoff& GetBackoff() { return backoff_; }

 private:
  template <typename T, typename F>
  friend Task<ferrox::Result<T>> Do(SlowDown& s, context::ContextPtr ctx, F op);

  std::atomic<int64_t> err_times_{0};
  Backoff backoff_;
};

// A new slow-down with the engine's values (see SlowDown()).
inline std::unique_ptr<SlowDown> New() { return std::make_unique<SlowDown>(); }

// Runs `op` (() -> Task<ferrox::Result<T>>) through the slow-down: after more than ten failures
// in a row it waits first, and a failed wait is returned without running `op`.
template <typename T, typename F>
Task<ferrox::Result<T>> Do(SlowDown& s, context::ContextPtr ctx, F op) {
  if (s.err_times_.load(std::memory_order_relaxed) > kErrTimesBeforeWait) {
    Error err = co_await s.Wait(ctx);
    if (err) co_return err;
  }
  ferrox::Result<T> r = co_await op();
  if (r) {
    s.err_times_.store(0, std::memory_order_relaxed);
    s.backoff_.Reset();
  } else {
    s.err_times_.fetch_add(1, std::memory_order_relaxed);
  }
  co_return r;
}

}  // namespace ferrox::component::slowdown
