#include "component/slowdown/slowdown.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "support/co_run.hpp"

namespace ferrox::component::slowdown {
namespace {

using context::Context;

using testing::RunOn;

TEST(SlowDown, WaitOnEndedContextCountsTheAttempt) {
  asio::io_context io;
  auto s = New();
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  cancel();
  Error err = RunOn(io, s->Wait(ctx));
  EXPECT_EQ(err.Message(), "canceled");
  EXPECT_EQ(s->GetBackoff().Attempt(), 1);
  EXPECT_EQ(s->GetBackoff().ForAttempt(0), std::chrono::milliseconds(10));
}

// The back-off wait runs on the clock seam: it ends when its delay has passed, or with the
// context's error when the context ends first.
TEST(SlowDown, WaitEndsWhenItsDelayPassesOrItsContextEnds) {
  using namespace asio::experimental::awaitable_operators;
  testing::CoRunner run;
  ScopedManualClock clock;
  run.Run([&]() -> Task<void> {
    auto s = New();
    auto [ctx, cancel] = context::WithCancel(Context::Background());
    Error err = co_await (s->Wait(ctx) && testing::AdvanceLater(*clock, 10ms));
    EXPECT_FALSE(err) << err.Message();
    auto end = [&]() -> Task<void> {
      co_await testing::Sleep(5ms);
      cancel();
    };
    err = co_await (s->Wait(ctx) && end());
    EXPECT_EQ(err.Message(), "canceled");
  }());
}

TEST(SlowDown, WaitsOnlyAfterElevenFailures) {
  asio::io_context io;
  auto s = New();
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  cancel();  // any wait fails at once, which shows whether Do waited
  int runs = 0;
  auto fail = [&]() -> Task<ferrox::Result<int>> {
    ++runs;
    co_return Error::New("dial failed");
  };
  for (int i = 0; i < 11; ++i) {
    auto r = RunOn(io, Do<int>(*s, ctx, fail));
    EXPECT_EQ(r.error().Message(), "dial failed") << i;
  }
  EXPECT_EQ(runs, 11);
  auto r = RunOn(io, Do<int>(*s, ctx, fail));
  EXPECT_EQ(r.error().Message(), "canceled");
  EXPECT_EQ(runs, 11);

  // One success resets the failure count and the back-off.
  s = New();
  for (int i = 0; i < 10; ++i) (void)RunOn(io, Do<int>(*s, ctx, fail));
  s->GetBackoff().AddAttempt();
  auto ok = [&]() -> Task<ferrox::Result<int>> { co_return 5; };
  EXPECT_EQ(*RunOn(io, Do<int>(*s, ctx, ok)), 5);
  EXPECT_EQ(s->ErrTimes(), 0);
  EXPECT_EQ(s->GetBackoff().Attempt(), 0);
}

}  // namespace
}  // namespace ferrox::component::slowdown
