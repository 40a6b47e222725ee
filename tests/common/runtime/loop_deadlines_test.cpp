#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "common/runtime/loop_deadlines.hpp"
#include "common/runtime/runtime.hpp"
#include "context/context.hpp"

namespace ferrox::common::runtime {
namespace {

using namespace std::chrono_literals;

// Runs `fn` on I/O thread 0 and waits for it.
template <typename Fn>
void OnLoop(Fn fn) {
  std::promise<void> done;
  asio::post(IoExecutorAt(0), [&] {
    fn();
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

// The deadlines of one thread share its timer: they fire in the order of their instants whatever
// the order of arming (an earlier one armed later moves the timer forward), on that thread, and a
// withdrawn one never fires, whether it was withdrawn on the thread or from another.
TEST(LoopDeadlines, FireInOrderOnTheirThreadAndWithdrawnOnesNever) {
  std::mutex mu;
  std::vector<int> fired;
  std::promise<void> last;
  std::thread::id loop_thread;
  LoopDeadline withdrawn_there, withdrawn_elsewhere, dropped;
  std::vector<LoopDeadline> kept;
  OnLoop([&] {
    loop_thread = std::this_thread::get_id();
    const Duration now = GetClock().Monotonic();
    auto note = [&](int n) {
      return [&, n] {
        EXPECT_EQ(std::this_thread::get_id(), loop_thread);
        std::lock_guard lock(mu);
        fired.push_back(n);
      };
    };
    kept.push_back(ArmOnOwnLoop(now + 120ms, note(3)));
    withdrawn_there = ArmOnOwnLoop(now + 20ms, note(-1));
    kept.push_back(ArmOnOwnLoop(now + 60ms, note(2)));
    withdrawn_elsewhere = ArmOnOwnLoop(now + 80ms, note(-2));
    kept.push_back(ArmOnOwnLoop(now + 40ms, note(1)));
    dropped = ArmOnOwnLoop(now + 50ms, note(-3));
    kept.push_back(ArmOnOwnLoop(now + 200ms, [&] { last.set_value(); }));
    for (const auto& d : kept) EXPECT_TRUE(d);
    withdrawn_there.Cancel();
    EXPECT_FALSE(withdrawn_there);
  });
  withdrawn_elsewhere.Cancel();
  { LoopDeadline gone = std::move(dropped); }
  ASSERT_EQ(last.get_future().wait_for(10s), std::future_status::ready);
  std::lock_guard lock(mu);
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
}

// Off an I/O thread, or under a test clock, nothing is armed: the caller keeps a timer of its own.
TEST(LoopDeadlines, NothingArmedOffTheLoopsOrUnderATestClock) {
  EXPECT_FALSE(ArmOnOwnLoop(GetClock().Monotonic() + 1h, [] {}));
  ScopedManualClock clock;
  OnLoop([] { EXPECT_FALSE(ArmOnOwnLoop(GetClock().Monotonic() + 1h, [] {})); });
}

// A context's deadline armed on an I/O thread ends it with "deadline exceeded"; one cancelled
// first keeps its own reason, and its deadline's passing later changes nothing.
TEST(LoopDeadlines, ContextDeadlinesOnAnIoThread) {
  context::ContextPtr expiring, cancelled;
  OnLoop([&] {
    auto [a, cancel_a] = context::WithTimeout(context::Context::Background(), 30ms);
    auto [b, cancel_b] = context::WithTimeout(context::Context::Background(), 30ms);
    cancel_b();
    expiring = a;
    cancelled = b;
  });
  std::promise<void> done;
  Spawn(IoExecutorAt(0), [](context::ContextPtr ctx, std::promise<void>* done) -> Task<void> {
    co_await ctx->Done();
    done->set_value();
  }(expiring, &done));
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(expiring->Err().Message(), "deadline exceeded");
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(cancelled->Err().Is(Error::Canceled()));
}

}  // namespace
}  // namespace ferrox::common::runtime
