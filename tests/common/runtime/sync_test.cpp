#include <atomic>
#include <condition_variable>
#include <mutex>
#include <future>
#include <thread>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/co_run.hpp"
#include "support/log_capture.hpp"
#include "base/time.hpp"
#include "common/runtime/async_mutex.hpp"
#include "common/runtime/async_semaphore.hpp"
#include "common/runtime/event.hpp"
#include "common/runtime/runtime.hpp"
#include "common/runtime/task_group.hpp"
#include "log/log.hpp"

namespace ferrox::common::runtime {
namespace {

using namespace asio::experimental::awaitable_operators;
using ferrox::testing::CoRunner;
using ferrox::testing::LogCapture;

using ferrox::testing::Sleep;

Task<void> Yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// `||` and `&&` emit cancellation from whichever thread finishes first: like every session, the
// task that uses them runs on a strand.
Task<void> OnStrand(Task<void> body) {
  co_await asio::co_spawn(asio::make_strand(co_await asio::this_coro::executor), std::move(body),
                          asio::use_awaitable);
}

TEST(Runtime, RunsOnSeveralThreadsAndSpawnSurvivesAnEscapingException) {
  EXPECT_GE(IoThreads(), 2u);
  LogCapture tap;  // the report of an escaped exception comes from an I/O thread
  // A short name and one too long to be kept in place.
  for (std::string name : {"exploding", "exploding with a name of more than forty letters"}) {
    Spawn([]() -> Task<void> {
      throw std::runtime_error("boom from a task");
      co_return;
    }(), name);
    const std::string line = "level=error msg=\"" + name + " failed: boom from a task\"";
    EXPECT_TRUE(tap.WaitFor(line)) << tap.Text();
  }
  // The runtime goes on.
  std::promise<void> ran;
  Spawn([](std::promise<void>* ran) -> Task<void> {
    ran->set_value();
    co_return;
  }(&ran));
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

TEST(Runtime, RunBlockingRunsOnThePoolAndReturnsOrThrows) {
  // Run on the runtime's own io_context: the pool thread still releases its hold on the caller's
  // executor after the caller has resumed, so a test io_context could already be gone by then.
  auto done = asio::co_spawn(IoExecutor(), []() -> Task<void> {
    int v = co_await RunBlocking([] {
      EXPECT_TRUE(BlockingPool().get_executor().running_in_this_thread());
      return 42;
    });
    EXPECT_EQ(v, 42);
    co_await RunBlocking([] {});
    bool caught = false;
    try {
      co_await RunBlocking([]() -> int { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "disk on fire";
    }
    EXPECT_TRUE(caught);
  }(), asio::use_future);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  done.get();
}

TEST(Runtime, BlockingCallsRunSideBySide) {
  // Each call waits until all of them run at once: a pool with fewer threads would hold the later
  // calls in its queue for ever.
  constexpr int kCalls = 4;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  auto call = [&]() -> Task<bool> {
    co_return co_await RunBlocking([&] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      return cv.wait_for(lock, 20s, [&] { return started == kCalls; });
    });
  };
  std::vector<std::future<bool>> done;
  for (int i = 0; i < kCalls; ++i) done.push_back(asio::co_spawn(IoExecutor(), call(), asio::use_future));
  for (auto& d : done) {
    ASSERT_EQ(d.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(d.get());
  }
}

TEST(Event, WakesWaitersSetFromAnotherThreadAndHonoursCancellation) {
  CoRunner runner(4);
  runner.Run(OnStrand([]() -> Task<void> {
    Event ev;
    EXPECT_FALSE(ev.IsSet());
    // A wait that loses a race is cancelled and reports it.
    auto raced = co_await (ev.Wait() || Sleep(10ms));
    EXPECT_EQ(raced.index(), 1u);

    std::thread setter([&ev] {
      std::this_thread::sleep_for(10ms);
      ev.Set();
    });
    auto [a, b] = co_await (ev.Wait() && ev.Wait());
    setter.join();
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
    EXPECT_TRUE(ev.IsSet());
    EXPECT_TRUE(co_await ev.Wait());  // already set: at once
    ev.Set();                         // a second Set is harmless
  }()));
}

TEST(AsyncMutex, ExcludesAcrossThreadsAndSurvivesCancelledWaiters) {
  CoRunner runner(4);
  runner.Run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    struct Shared {
      AsyncMutex mu;
      std::atomic<int> inside{0};
      std::atomic<bool> overlap{false};
      int counter = 0;  // guarded by mu only
    } st;
    AsyncMutex& mu = st.mu;
    TaskGroup group;
    for (int i = 0; i < 16; ++i) {
      group.Spawn(ex, [](Shared* st) -> Task<void> {
        for (int j = 0; j < 50; ++j) {
          auto guard = co_await st->mu.ScopedLock();
          EXPECT_TRUE(guard.OwnsLock());
          if (st->inside.fetch_add(1) != 0) st->overlap = true;
          int seen = st->counter;
          co_await Yield();  // held across a suspension, on purpose
          st->counter = seen + 1;
          st->inside.fetch_sub(1);
        }
      }(&st));
    }
    EXPECT_TRUE(co_await group.Wait());
    EXPECT_EQ(st.counter, 16 * 50);
    EXPECT_FALSE(st.overlap.load());

    // A waiter cancelled while parked must not own or leak the lock.
    co_await OnStrand([](AsyncMutex* mu) -> Task<void> {
      EXPECT_TRUE(co_await mu->Lock());
      auto raced = co_await (mu->Lock() || Sleep(10ms));
      EXPECT_EQ(raced.index(), 1u);
      mu->Unlock();
      EXPECT_TRUE(mu->TryLock());
      mu->Unlock();
    }(&mu));
  }());
}

TEST(AsyncSemaphore, BoundsConcurrencyAndServesWaitersInOrder) {
  CoRunner runner(4);
  runner.Run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    struct Shared {
      AsyncSemaphore sem{2};
      std::atomic<int> inside{0}, peak{0};
      std::vector<int> order;  // touched on one strand only
    } st;
    AsyncSemaphore& sem = st.sem;
    TaskGroup group;
    for (int i = 0; i < 12; ++i) {
      group.Spawn(ex, [](Shared* st) -> Task<void> {
        EXPECT_TRUE(co_await st->sem.Acquire());
        int now = st->inside.fetch_add(1) + 1;
        int p = st->peak.load();
        while (now > p && !st->peak.compare_exchange_weak(p, now)) {
        }
        co_await Sleep(1ms);
        st->inside.fetch_sub(1);
        st->sem.Release();
      }(&st));
    }
    EXPECT_TRUE(co_await group.Wait());
    EXPECT_LE(st.peak.load(), 2);
    EXPECT_EQ(sem.Available(), 2u);

    // First come, first served: with no permit free, waiters are woken in arrival order.
    EXPECT_TRUE(sem.TryAcquire());
    EXPECT_TRUE(sem.TryAcquire());
    auto strand = asio::make_strand(ex);
    for (int i = 0; i < 3; ++i) {
      group.Spawn(strand, [](Shared* st, int i) -> Task<void> {
        EXPECT_TRUE(co_await st->sem.Acquire());
        st->order.push_back(i);
      }(&st, i));
      while (sem.Waiting() < static_cast<size_t>(i + 1)) co_await Sleep(1ms);  // i parks before i+1 comes
    }
    sem.Release(3);
    EXPECT_TRUE(co_await group.Wait());
    EXPECT_EQ(st.order, (std::vector<int>{0, 1, 2}));
  }());
}

TEST(TaskGroup, WaitsForEveryTaskIncludingOnesThatThrow) {
  CoRunner runner(4);
  runner.Run([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    TaskGroup group;
    EXPECT_TRUE(co_await group.Wait());  // empty: at once
    std::atomic<int> finished{0};
    LogCapture quiet;  // task seven's report
    for (int i = 0; i < 20; ++i) {
      group.Spawn(ex, [](std::atomic<int>* finished, int i) -> Task<void> {
        co_await Sleep(std::chrono::milliseconds(i % 5));
        finished->fetch_add(1);
        if (i == 7) throw std::runtime_error("task seven failed");
      }(&finished, i));
    }
    EXPECT_TRUE(co_await group.Wait());
    EXPECT_EQ(finished.load(), 20);
    EXPECT_EQ(group.Running(), 0u);
  }());
}

}  // namespace
}  // namespace ferrox::common::runtime
