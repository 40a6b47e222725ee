#include <future>
#include <thread>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "support/co_run.hpp"
#include "common/runtime/runtime.hpp"
#include "context/context.hpp"

namespace ferrox::context {
namespace {

using namespace asio::experimental::awaitable_operators;
using ferrox::testing::CoRunner;

Task<void> Sleep(Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// `||` emits cancellation from whichever thread finishes first: like every session, the task that
// uses it runs on a strand.
Task<void> OnStrand(Task<void> body) {
  co_await asio::co_spawn(asio::make_strand(co_await asio::this_coro::executor), std::move(body),
                          asio::use_awaitable);
}

TEST(Context, BackgroundIsNeverDone) {
  const auto& bg = Context::Background();
  EXPECT_FALSE(bg->IsDone());
  EXPECT_FALSE(bg->Err());
  EXPECT_FALSE(bg->Deadline().IsSet());
  CoRunner runner;
  runner.Run([]() -> Task<void> {
    auto r = co_await (Context::Background()->Done() || Sleep(5ms));
    EXPECT_EQ(r.index(), 1u);
  }());
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(child->IsDone());
  EXPECT_TRUE(grandchild->IsDone());
  EXPECT_EQ(grandchild->Err().Message(), "canceled");
  EXPECT_TRUE(grandchild->Err().IsKind(ErrorKind::kCanceled));
  EXPECT_FALSE(parent->IsDone());
  EXPECT_FALSE(sibling->IsDone());

  cancel_parent();
  cancel_parent();  // idempotent
  EXPECT_TRUE(sibling->IsDone());
  EXPECT_TRUE(sibling->Err().Is(Error::Canceled()));

  // Born under a parent that is already done.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late->IsDone());
  EXPECT_EQ(late->Err().Message(), "canceled");
  cancel_grandchild();
  cancel_sibling();
  cancel_late();
}

TEST(Context, DeadlineExpiresWithItsOwnErrorAndTheEarliestWins) {
  ScopedManualClock clock;
  auto [outer, cancel_outer] = WithTimeout(Context::Background(), 20ms);
  auto [inner, cancel_inner] = WithTimeout(outer, 1h);
  ASSERT_TRUE(inner->Deadline().IsSet());
  EXPECT_EQ(inner->Deadline(), outer->Deadline());
  // Waited for on the runtime's own io_context: the expiry wakes the waiter from an I/O thread,
  // and a test io_context could be destroyed while that thread is still inside the post.
  std::promise<void> done;
  common::runtime::Spawn([](ContextPtr ctx, std::promise<void>* done) -> Task<void> {
    co_await ctx->Done();
    done->set_value();
  }(inner, &done));
  clock->Advance(19ms);
  EXPECT_FALSE(outer->IsDone());
  clock->Advance(1ms);
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(outer->IsDone());
  EXPECT_EQ(inner->Err().Message(), "deadline exceeded");
  EXPECT_TRUE(inner->Err().IsKind(ErrorKind::kDeadlineExceeded));
  // Cancelling after expiry keeps the first reason.
  cancel_inner();
  EXPECT_TRUE(inner->Err().Is(Error::DeadlineExceeded()));
  cancel_outer();
}

TEST(Context, DeadlineInThePastIsDoneAtOnce) {
  ScopedManualClock clock;
  auto [ctx, cancel] = WithDeadline(Context::Background(), Deadline::After(-1s));
  EXPECT_TRUE(ctx->IsDone());
  EXPECT_TRUE(ctx->Err().Is(Error::DeadlineExceeded()));
  auto [zero, cancel_zero] = WithTimeout(Context::Background(), 0s);
  EXPECT_TRUE(zero->IsDone());
  cancel();
  cancel_zero();
}

// A deadline nobody waits on still ends its context on time, and whatever comes to wait on it
// later (a callback, a child, a waiter) is woken when it passes.
TEST(Context, DeadlineHoldsWhenTheFirstWaiterComesLate) {
  ScopedManualClock clock;
  auto [unwatched, cancel_unwatched] = WithTimeout(Context::Background(), 10ms);
  clock->Advance(9ms);
  EXPECT_FALSE(unwatched->IsDone());
  clock->Advance(1ms);
  EXPECT_TRUE(unwatched->IsDone());
  EXPECT_TRUE(unwatched->Err().Is(Error::DeadlineExceeded()));

  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  clock->Advance(10ms);
  auto [child, cancel_child] = WithCancel(ctx);  // told before the callback below is
  std::promise<void> fired;
  auto stop = AfterFunc(ctx, [&] { fired.set_value(); });
  std::promise<void> woke;
  common::runtime::Spawn([](ContextPtr c, std::promise<void>* woke) -> Task<void> {
    co_await c->Done();
    woke->set_value();
  }(ctx, &woke));
  clock->Advance(19ms);
  EXPECT_FALSE(child->IsDone());
  clock->Advance(1ms);
  ASSERT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_EQ(woke.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(child->Err().Is(Error::DeadlineExceeded()));
  // Cancelled first, it keeps that reason however late it is read.
  auto [early, cancel_early] = WithTimeout(Context::Background(), 5ms);
  cancel_early();
  clock->Advance(10ms);
  EXPECT_TRUE(early->Err().Is(Error::Canceled()));
  cancel_unwatched();
  cancel();
  cancel_child();
}

struct RequestId {
  int id;
};
struct UserName {
  std::string name;
};

TEST(Context, ValuesAreFoundByTypeNearestFirstAndShareCancellation) {
  auto [base, cancel] = WithCancel(Context::Background());
  auto a = WithValue(base, RequestId{1});
  auto b = WithValue(a, UserName{"alice"});
  auto c = WithValue(b, RequestId{2});
  ASSERT_NE(c->Value<RequestId>(), nullptr);
  EXPECT_EQ(c->Value<RequestId>()->id, 2);
  EXPECT_EQ(b->Value<RequestId>()->id, 1);
  EXPECT_EQ(c->Value<UserName>()->name, "alice");
  EXPECT_EQ(a->Value<UserName>(), nullptr);
  EXPECT_EQ(Context::Background()->Value<RequestId>(), nullptr);
  cancel();
  EXPECT_TRUE(c->IsDone());
  EXPECT_TRUE(c->Err().Is(Error::Canceled()));
}

TEST(Context, AfterFuncRunsOnceDoneUnlessStopped) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::promise<void> ran;
  std::atomic<int> runs{0};
  auto stop = AfterFunc(ctx, [&] {
    runs.fetch_add(1);
    ran.set_value();
  });
  std::atomic<bool> stopped_ran{false};
  auto stop2 = AfterFunc(ctx, [&] { stopped_ran = true; });
  EXPECT_TRUE(stop2());
  EXPECT_FALSE(stop2());

  std::thread canceller([&cancel = cancel] { cancel(); });
  canceller.join();
  ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(stop());  // already started
  EXPECT_EQ(runs.load(), 1);

  // Registered on a context that is already done: it still runs.
  std::promise<void> late;
  auto stop3 = AfterFunc(ctx, [&] { late.set_value(); });
  EXPECT_EQ(late.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(stopped_ran.load());
}

TEST(Context, BindCutsAnOperationWhenTheContextEnds) {
  CoRunner runner(4);
  runner.Run(OnStrand([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // Cancelled from another thread while the operation waits.
    {
      auto [ctx, cancel] = WithCancel(Context::Background());
      asio::steady_timer long_wait(ex, 1h);
      std::thread canceller([&cancel = cancel] {
        std::this_thread::sleep_for(10ms);
        cancel();
      });
      auto [ec] = co_await Bind(ctx, long_wait.async_wait(asio::deferred));
      canceller.join();
      EXPECT_EQ(ec, asio::error::operation_aborted);
      EXPECT_TRUE(ctx->Err().Is(Error::Canceled()));
    }
    // Done before the start: the operation is cut at once.
    {
      auto [ctx, cancel] = WithCancel(Context::Background());
      cancel();
      asio::steady_timer long_wait(ex, 1h);
      auto [ec] = co_await Bind(ctx, long_wait.async_wait(asio::deferred));
      EXPECT_EQ(ec, asio::error::operation_aborted);
    }
    // A deadline.
    {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
      asio::steady_timer long_wait(ex, 1h);
      auto [ec] = co_await Bind(ctx, long_wait.async_wait(asio::deferred));
      EXPECT_EQ(ec, asio::error::operation_aborted);
      EXPECT_TRUE(ctx->Err().Is(Error::DeadlineExceeded()));
      cancel();
    }
    // The awaiting task's own cancellation still reaches the operation.
    {
      asio::steady_timer long_wait(ex, 1h);
      auto r = co_await (Bind(Context::Background(), long_wait.async_wait(asio::deferred)) || Sleep(5ms));
      EXPECT_EQ(r.index(), 1u);
    }
    // An operation that finishes first is untouched.
    {
      auto [ctx, cancel] = WithCancel(Context::Background());
      asio::steady_timer short_wait(ex, 1ms);
      auto [ec] = co_await Bind(ctx, short_wait.async_wait(asio::deferred));
      EXPECT_FALSE(ec);
      cancel();
    }
  }()));
}

}  // namespace
}  // namespace ferrox::context
