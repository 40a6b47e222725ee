// The object pool as the Snell transport uses it: 15 s age limit, room for 10, evicted objects
// closed. Time moves on the manual clock.
#include "component/pool/pool.hpp"

#include <gtest/gtest.h>

#include "support/co_run.hpp"

namespace ferrox::component::pool {
namespace {

struct Fixture {
  int made = 0;
  std::vector<int> evicted;
  std::shared_ptr<Pool<int>> pool;
  explicit Fixture(bool with_evict = true) {
    std::vector<Pool<int>::Option> opts{Pool<int>::WithAge(15000), Pool<int>::WithSize(10)};
    if (with_evict) opts.push_back(Pool<int>::WithEvict([this](int v) { evicted.push_back(v); }));
    pool = New<int>([this](context::ContextPtr) -> Task<Result<int>> { co_return 100 + made++; }, opts);
  }
  int Get(testing::CoRunner& run) { return *run.Run(pool->Get()); }
};

TEST(Pool, AgeSizeAndDiscard) {
  ScopedManualClock clock;
  testing::CoRunner run;
  Fixture f;
  EXPECT_EQ(f.Get(run), 100);  // empty: the factory, once
  EXPECT_EQ(f.made, 1);

  f.pool->Put(1);
  clock->Advance(std::chrono::milliseconds(15000));
  EXPECT_EQ(f.Get(run), 1);  // exactly the limit: still fresh

  f.pool->Put(2);
  f.pool->Put(3);
  f.pool->Put(4);
  clock->Advance(std::chrono::milliseconds(15001));
  EXPECT_EQ(f.Get(run), 101);  // every stale one evicted in the same call, then the factory
  EXPECT_EQ(f.evicted, (std::vector<int>{2, 3, 4}));

  f.evicted.clear();
  for (int i = 0; i < 11; ++i) f.pool->Put(10 + i);
  EXPECT_EQ(f.evicted, std::vector<int>{20});  // the eleventh does not fit

  f.evicted.clear();
  f.pool.reset();  // discarding evicts what is idle
  EXPECT_EQ(f.evicted.size(), 10u);

  Fixture quiet(false);
  for (int i = 0; i < 12; ++i) quiet.pool->Put(i);  // dropped silently
  EXPECT_EQ(quiet.Get(run), 0);
}

}  // namespace
}  // namespace ferrox::component::pool
