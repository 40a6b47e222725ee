/*
 * Checks how Single reuses one call's result, a failure included, for callers that come within its
 * wait period. A manual clock supplies the time, so each test sets the age of a result by
 * advancing it. Coroutines run on an io_context driven by the test's own thread, so they
 * interleave only where they suspend.
 */
#include "common/singledo/singledo.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace ferrox::common::singledo {
namespace {

using namespace std::chrono_literals;

template <typename F>
void Spawn(asio::io_context& io, F f) {
  // Rethrowing here carries an escaped exception out of io.run() and so into the test, instead of
  // losing it.
  asio::co_spawn(io, std::move(f), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

template <typename V, typename F>
Result<V> RunDo(Single<V>& s, F fn) {
  asio::io_context io;
  Result<V> out;
  Spawn(io, [&]() -> Task<void> { out = co_await s.Do(fn); });
  io.run();
  return out;
}

TEST(SingleDo, ReusesAFailureForTheWaitPeriod) {
  ScopedManualClock clock;
  Single<int> s(10s);
  int calls = 0;
  auto fail = [&]() -> Task<ferrox::Result<int>> {
    ++calls;
    co_return Error::New("down");
  };
  auto r = RunDo(s, fail);
  EXPECT_FALSE(r.Shared);
  EXPECT_EQ(r.Err.Message(), "down");
  clock->Advance(9999ms);
  r = RunDo(s, fail);
  EXPECT_TRUE(r.Shared);
  EXPECT_EQ(r.Err.Message(), "down");
  EXPECT_EQ(calls, 1);
  clock->Advance(1ms);  // the period is measured strictly
  r = RunDo(s, fail);
  EXPECT_FALSE(r.Shared);
  EXPECT_EQ(calls, 2);

  s.Reset();
  RunDo(s, fail);
  EXPECT_EQ(calls, 3);
}

TEST(SingleDo, LongCallIsSharedAndReusedFromItsEnd) {
  ScopedManualClock clock;
  asio::io_context io;
  Single<int> s(10s);
  // With this expiry the timer does not fire by itself; cancel() is what wakes the waiter, which
  // then checks open again.
  asio::steady_timer gate(io, asio::steady_timer::time_point::max());
  bool open = false;
  int calls = 0;
  auto slow = [&]() -> Task<ferrox::Result<int>> {
    ++calls;
    while (!open) co_await gate.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return 7;
  };
  Result<int> first, second;
  Spawn(io, [&]() -> Task<void> { first = co_await s.Do(slow); });
  Spawn(io, [&]() -> Task<void> {
    // The first call is still parked at the gate, so this caller joins it although 30s exceeds the
    // 10s period.
    clock->Advance(30s);  // the call outlasts the wait period
    second = co_await s.Do(slow);
  });
  Spawn(io, [&]() -> Task<void> {
    open = true;
    gate.cancel();
    co_return;
  });
  io.run();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(first.Val, 7);
  EXPECT_FALSE(first.Shared);
  EXPECT_EQ(second.Val, 7);
  EXPECT_TRUE(second.Shared);
  // This is 39s after the call began but 9s after it ended, so reuse here proves that the period
  // starts at the end.
  clock->Advance(9s);
  EXPECT_TRUE(RunDo(s, slow).Shared);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace ferrox::common::singledo
