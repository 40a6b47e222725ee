/*
 * Runs batches of coroutine tasks on an io_context driven by the test's own thread, so the
 * captured counters need no locks. RunTask only queues a task; it starts once the context is
 * polled or RunOn drives it. Wait then yields the first failure, or nothing if there was none.
 */
#include "common/batch/batch.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "support/co_run.hpp"

namespace ferrox::common::batch {
namespace {

using context::Context;

using testing::RunOn;

TEST(Batch, ConcurrencyLimit) {
  asio::io_context io;
  auto [b, ctx] = Batch<bool>::New(Context::Background(), WithConcurrencyNum(50));
  // The timer never expires by itself, so cancel is what wakes the waiting tasks. as_tuple hands
  // them the cancellation as a value instead of throwing it.
  asio::steady_timer gate(io, asio::steady_timer::time_point::max());
  bool open = false;
  int running = 0, max_running = 0, started = 0;
  for (int i = 0; i < 51; ++i) {
    b->RunTask(io.get_executor(), std::to_string(i), [&]() -> Task<ferrox::Result<bool>> {
      ++started;
      max_running = std::max(max_running, ++running);
      while (!open) co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
      --running;
      co_return true;
    });
  }
  EXPECT_EQ(started, 0);  // RunTask returned at once
  io.poll();
  EXPECT_EQ(started, 50);  // the 51st waits for a token
  // Must be set before the cancel, or the woken tasks would see the gate closed and wait again.
  open = true;
  gate.cancel();
  EXPECT_FALSE(RunOn(io, b->Wait()).has_value());
  EXPECT_EQ(started, 51);
  EXPECT_EQ(max_running, 50);
  EXPECT_EQ(b->Results().size(), 51u);
}

TEST(Batch, FirstFailureEndsTheContextLastResultPerKey) {
  asio::io_context io;
  auto [b, ctx] = Batch<int>::New(Context::Background());
  b->RunTask(io.get_executor(), "a", []() -> Task<ferrox::Result<int>> { co_return Error::New("a failed"); });
  b->RunTask(io.get_executor(), "b", []() -> Task<ferrox::Result<int>> { co_return Error::New("b failed"); });
  // Reuses key "a" after its failure: the stored result is replaced, but the error that Wait
  // returns is not.
  b->RunTask(io.get_executor(), "a", []() -> Task<ferrox::Result<int>> { co_return 7; });
  auto err = RunOn(io, b->Wait());
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Key, "a");
  EXPECT_EQ(err->Err.Message(), "a failed");
  EXPECT_TRUE(ctx->IsDone());
  auto results = b->Results();
  EXPECT_EQ(results["a"].Value, 7);  // the task of "a" that finished last
  EXPECT_FALSE(results["a"].Err);
  EXPECT_EQ(results["b"].Err.Message(), "b failed");
}

}  // namespace
}  // namespace ferrox::common::batch
