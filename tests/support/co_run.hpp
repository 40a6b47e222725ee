// Runs coroutines to completion in tests, on an io_context of the test's own, with a bound on how
// long the whole run may take (a hung coroutine fails the test instead of hanging it).
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/task.hpp"
#include "base/time.hpp"
#include "common/runtime/runtime.hpp"

namespace ferrox::testing {

class CoRunner {
 public:
  explicit CoRunner(int threads = 1) : threads_(threads) {}
  // Lets tasks that were already finishing (a completion posted, not yet run) end on this context,
  // then retires it instead of destroying it: engine threads may still be posting a completion into
  // it (a channel or timer of the engine completing a wait of the test's) when the test returns.
  // A runner whose coroutine outlived its limit is never driven again: that coroutine still refers
  // to the test's objects and to the finished Run's frame.
  ~CoRunner() {
    io_.restart();
    for (int i = 0; !abandoned_ && i < 1000 && io_.poll() > 0; ++i) {
    }
    static std::mutex mu;
    static auto* retired = new std::vector<std::unique_ptr<asio::io_context>>();
    std::lock_guard lock(mu);
    retired->push_back(std::move(owned_));
  }

  asio::io_context& context() { return io_; }
  Executor executor() { return io_.get_executor(); }

  // Runs `task` (and whatever it spawns) until it returns; fails the test after `limit`.
  template <typename T>
  T Run(Task<T> task, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::optional<T> result;
    std::exception_ptr error;
    std::atomic<bool> done{false};
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T value) {
      error = e;
      if (!e) result.emplace(std::move(value));
      done = true;
    });
    Drive(done, limit);
    if (error) std::rethrow_exception(error);
    if (!result) throw std::runtime_error("coroutine did not finish in time");
    return std::move(*result);
  }

  void Run(Task<void> task, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::exception_ptr error;
    std::atomic<bool> done{false};
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    Drive(done, limit);
    if (error) std::rethrow_exception(error);
    if (!done) throw std::runtime_error("coroutine did not finish in time");
  }

 private:
  void Drive(std::atomic<bool>& done, std::chrono::seconds limit) {
    if (abandoned_) throw std::runtime_error("an earlier coroutine of this runner did not finish");
    const auto end = std::chrono::steady_clock::now() + limit;
    io_.restart();
    std::vector<std::thread> extra;
    for (int i = 1; i < threads_; ++i) {
      extra.emplace_back([this, &done, end] {
        while (!done && std::chrono::steady_clock::now() < end) io_.run_one_for(std::chrono::milliseconds(20));
      });
    }
    while (!done && std::chrono::steady_clock::now() < end) io_.run_one_for(std::chrono::milliseconds(20));
    for (auto& t : extra) t.join();
    if (!done) {
      abandoned_ = true;
      ADD_FAILURE() << "coroutine still running after " << limit.count() << "s";
    }
  }

  std::unique_ptr<asio::io_context> owned_ = std::make_unique<asio::io_context>();
  asio::io_context& io_ = *owned_;
  int threads_;
  bool abandoned_ = false;
};

// Runs `task` on the engine's I/O threads and returns its result, for tests of what runs there;
// aborts after 60 s, since the task would still use the test's objects.
template <typename T>
T RunOnEngine(Task<T> task) {
  auto fut = asio::co_spawn(common::runtime::IoExecutor(), std::move(task), asio::use_future);
  if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish in time";
    std::abort();
  }
  return fut.get();
}

// Runs `task` on `io` until `io` runs out of work, for tests whose objects live on an io_context of
// their own; an exception of the task comes back to the caller.
template <typename T>
T RunOn(asio::io_context& io, Task<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> Task<void> { out = co_await std::move(task); }, [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.restart();
  io.run();
  return std::move(*out);
}

// Runs `task` on `ioc` until it finishes or `limit` passes (then the test fails and T{} returns),
// for tests whose objects live on an io_context of their own.
template <typename T>
T RunFor(asio::io_context& ioc, Task<T> task, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto fut = asio::co_spawn(ioc, std::move(task), asio::use_future);
  ioc.restart();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    ioc.run_for(std::chrono::milliseconds(20));
  }
  if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish in time";
    ioc.stop();
    return T();
  }
  return fut.get();
}

// Starts a test's background task through the runtime's Spawn (which reports an exception that
// escapes it): `task` is a Task<void> or a coroutine function, which may capture; it is kept alive
// until its task ends.
template <typename Fn>
void Spawn(const Executor& ex, Fn task, std::string_view name = "test task") {
  if constexpr (std::is_same_v<Fn, Task<void>>) {
    common::runtime::Spawn(ex, std::move(task), name);
  } else {
    common::runtime::Spawn(ex, [](Fn fn) -> Task<void> { co_await fn(); }(std::move(task)), name);
  }
}
template <typename Fn>
void Spawn(asio::io_context& io, Fn task, std::string_view name = "test task") {
  Spawn(Executor(io.get_executor()), std::move(task), name);
}

// Lets real time pass on the calling task's executor: for tests of concurrency (letting other
// tasks run or park), never to wait for an expiry, which goes through the clock seam.
inline Task<void> Sleep(Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Waits in real time, bounded by `limit`, until `cond` holds, letting the tasks on this executor
// run meanwhile; false when it never did.
inline Task<bool> Eventually(std::function<bool()> cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await Sleep(std::chrono::milliseconds(1));
  }
  co_return true;
}

// Advances `clock` by `d` once something waits on it (a deadline armed, a wait parked) and the
// tasks on this executor have had a moment to park; run it beside the operation with `&&`.
inline Task<void> AdvanceLater(ManualClock& clock, Duration d) {
  for (int i = 0; i < 5000 && clock.Pending() == 0; ++i) co_await Sleep(std::chrono::milliseconds(1));
  co_await Sleep(std::chrono::milliseconds(5));
  clock.Advance(d);
}

inline std::span<const std::byte> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}
inline std::string Text(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace ferrox::testing
