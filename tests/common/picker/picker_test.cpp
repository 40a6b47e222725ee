/*
 * Runs competing coroutine attempts through Picker on one io_context and checks what Wait and Err
 * report when every attempt fails, when one succeeds and when the time runs out. The context that
 * WithTimeout returns beside the picker links them: attempts wait on it and return its error once
 * it ends.
 */
#include "common/picker/picker.hpp"

#include <future>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "support/co_run.hpp"

namespace ferrox::common::picker {
namespace {

using namespace std::chrono_literals;
using context::Context;
using context::ContextPtr;

using testing::RunOn;

// Waits until `ctx` ends, then fails with its error (an attempt that never succeeds by itself).
Task<ferrox::Result<int>> UntilDone(ContextPtr ctx) {
  co_await ctx->Done();
  co_return ctx->Err();
}

TEST(Picker, FirstErrorWhenAllFail) {
  asio::io_context io;
  auto [p, ctx] = Picker<int>::WithTimeout(Context::Background(), 1h);
  // This timer does not expire by itself; cancel wakes its waiter, so the attempt started first is
  // the one that fails last.
  asio::steady_timer gate(io, asio::steady_timer::time_point::max());
  bool open = false;
  p->RunTask(io.get_executor(), [&]() -> Task<ferrox::Result<int>> {
    while (!open) co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return Error::New("second");
  });
  p->RunTask(io.get_executor(), [&]() -> Task<ferrox::Result<int>> {
    // The flag also covers a cancel that comes before the wait has begun: the loop then never
    // waits.
    open = true;
    gate.cancel();
    co_return Error::New("first");
  });
  EXPECT_EQ(RunOn(io, p->Wait()), 0);
  EXPECT_EQ(p->Err().Message(), "first");
  EXPECT_TRUE(ctx->IsDone());
}

TEST(Picker, EmptySuccessStopsTheOthers) {
  asio::io_context io;
  auto [p, ctx] = Picker<std::string>::WithTimeout(Context::Background(), 1h);
  bool other_stopped = false;
  p->RunTask(io.get_executor(), [&, ctx = ctx]() -> Task<ferrox::Result<std::string>> {
    co_await ctx->Done();
    other_stopped = true;
    co_return ctx->Err();
  });
  p->RunTask(io.get_executor(), []() -> Task<ferrox::Result<std::string>> { co_return std::string(); });
  // An empty string counts as a win: it ends ctx, which lets the other attempt finish.
  EXPECT_EQ(RunOn(io, p->Wait()), "");
  EXPECT_TRUE(other_stopped);
  EXPECT_EQ(p->Err().Message(), "canceled");
}

TEST(Picker, TimeoutStillWaitsForEveryAttempt) {
  asio::io_context io;
  auto [p, ctx] = Picker<int>::WithTimeout(Context::Background(), Duration(0));  // over before any attempt succeeds
  int finished = 0;
  for (int i = 0; i < 3; ++i) {
    p->RunTask(io.get_executor(), [&, ctx = ctx]() -> Task<ferrox::Result<int>> {
      auto r = co_await UntilDone(ctx);
      ++finished;
      co_return r;
    });
  }
  EXPECT_EQ(RunOn(io, p->Wait()), 0);
  // ctx is over from the start, yet Wait returned only after all three attempts had finished.
  EXPECT_EQ(finished, 3);
  EXPECT_TRUE(p->Err().IsKind(ErrorKind::kDeadlineExceeded));
  EXPECT_FALSE(p->Close());
}

}  // namespace
}  // namespace ferrox::common::picker
