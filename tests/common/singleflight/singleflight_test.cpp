/*
 * Checks how Group merges concurrent calls for one key into a single run of the function and gives
 * its result to all the callers. A Gate holds the function suspended while further callers join,
 * and a task spawned later opens it. Everything runs on the test's thread through io.run(), so the
 * order of spawning decides who starts the call and who joins it. With stored results a finished
 * call goes on answering until Forget or Reset.
 */
#include "common/singleflight/singleflight.hpp"

#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace ferrox::common::singleflight {
namespace {

// A gate that tasks on one io_context wait at until the test opens it.
class Gate {
 public:
  // The timer serves as a wake-up signal only: its expiry is the farthest time point, so waiters
  // resume through cancel().
  explicit Gate(asio::io_context& io) : timer_(io, asio::steady_timer::time_point::max()) {}
  Task<void> Wait() {
    while (!open_) co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // The flag is set before the cancel, so a woken waiter leaves its loop, and a Wait that begins
  // after Open returns without suspending.
  void Open() {
    open_ = true;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  bool open_ = false;
};

template <typename F>
void Spawn(asio::io_context& io, F f) {
  asio::co_spawn(io, std::move(f), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

TEST(SingleflightGroup, DuplicatesShareOneCall) {
  asio::io_context io;
  Group<int> g;
  Gate gate(io);
  int calls = 0;
  auto fn = [&]() -> Task<ferrox::Result<int>> {
    ++calls;
    co_await gate.Wait();
    co_return 42;
  };
  Result<int> first, second;
  Spawn(io, [&]() -> Task<void> { first = co_await g.Do("k", fn); });
  Spawn(io, [&]() -> Task<void> { second = co_await g.Do("k", fn); });
  // Spawned last, so both callers have reached the group before the function can finish.
  Spawn(io, [&]() -> Task<void> {
    gate.Open();
    co_return;
  });
  io.run();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(first.Val, 42);
  // The caller that started the call is told of the sharing too, because another one joined before
  // it ended.
  EXPECT_TRUE(first.Shared);
  EXPECT_EQ(second.Val, 42);
  EXPECT_TRUE(second.Shared);

  // Without stored results the finished call is gone: the next caller runs anew, unshared.
  io.restart();
  Result<int> third;
  Spawn(io, [&]() -> Task<void> { third = co_await g.Do("k", fn); });
  io.run();
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(third.Shared);
}

TEST(SingleflightGroup, StoredResultsUntilForgetOrReset) {
  asio::io_context io;
  Group<int> g(/*store_result=*/true);
  g.Forget("absent");
  int calls = 0;
  auto fail = [&]() -> Task<ferrox::Result<int>> {
    ++calls;
    co_return Error::New("boom");
  };
  std::vector<Result<int>> got;
  auto run = [&] {
    // An io_context that has run out of work stays stopped, and a further run() would return at
    // once without this restart.
    io.restart();
    Spawn(io, [&]() -> Task<void> { got.push_back(co_await g.Do("k", fail)); });
    io.run();
  };
  run();
  run();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got[1].Err.Message(), "boom");
  // Nobody had joined when the first call ended, so its result is unshared; the second run reads
  // the stored one and is shared.
  EXPECT_FALSE(got[0].Shared);
  EXPECT_TRUE(got[1].Shared);
  g.Forget("k");
  run();
  EXPECT_EQ(calls, 2);
  g.Reset();
  run();
  EXPECT_EQ(calls, 3);
}

TEST(SingleflightGroup, DoChanDeliversOneResultPerCaller) {
  asio::io_context io;
  Group<std::string> g;
  Gate gate(io);
  int calls = 0;
  auto fn = [&]() -> Task<ferrox::Result<std::string>> {
    ++calls;
    co_await gate.Wait();
    co_return std::string();  // an empty value is delivered as is
  };
  // Both requests are made before io runs, so the second finds the first one's call unfinished.
  auto a = g.DoChan(io.get_executor(), "q", fn);
  auto b = g.DoChan(io.get_executor(), "q", fn);
  std::vector<Result<std::string>> got;
  Spawn(io, [&]() -> Task<void> {
    gate.Open();
    for (auto& ch : {a, b}) {
      auto [ec, r] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
      EXPECT_FALSE(ec);
      got.push_back(r);
      EXPECT_FALSE(ch->try_receive([](auto...) {}));  // exactly one result each
    }
  });
  io.run();
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) {
    EXPECT_TRUE(r.Shared);
    EXPECT_FALSE(r.Err);
    EXPECT_EQ(r.Val, "");
  }
}

// An exception must come back as an error in every caller's result, not escape from io.run(),
// where Spawn's handler would rethrow it.
TEST(SingleflightGroup, ThrowingFunctionReachesEveryWaiter) {
  asio::io_context io;
  Group<int> g(/*store_result=*/true);
  Gate gate(io);
  auto fn = [&]() -> Task<ferrox::Result<int>> {
    co_await gate.Wait();
    throw std::runtime_error("exploded");
  };
  Result<int> starter, joiner;
  Spawn(io, [&]() -> Task<void> { starter = co_await g.Do("k", fn); });
  Spawn(io, [&]() -> Task<void> { joiner = co_await g.Do("k", fn); });
  auto ch = g.DoChan(io.get_executor(), "k", fn);
  Spawn(io, [&]() -> Task<void> {
    gate.Open();
    co_return;
  });
  io.run();
  for (const Result<int>* r : {&starter, &joiner}) {
    EXPECT_TRUE(IsPanicError(r->Err));
    // The message is the exception's text, then a blank line; the test leaves open what follows.
    EXPECT_TRUE(r->Err.Message().starts_with("exploded\n\n"));
  }
  // No coroutine is waiting on the channel, so the result must have been kept in it until this
  // read.
  bool delivered = ch->try_receive([](boost::system::error_code, Result<int> r) { EXPECT_TRUE(IsPanicError(r.Err)); });
  EXPECT_TRUE(delivered);
  // A DoChan caller that joins the stored, finished call still gets its result.
  auto late = g.DoChan(io.get_executor(), "k", fn);
  // io is not run again after this DoChan, so the stored result must be in the channel by the time
  // DoChan returns.
  EXPECT_TRUE(late->try_receive([](boost::system::error_code, Result<int> r) { EXPECT_TRUE(r.Shared); }));
}

}  // namespace
}  // namespace ferrox::common::singleflight
