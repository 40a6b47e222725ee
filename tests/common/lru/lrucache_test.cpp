#include "common/lru/lrucache.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.hpp"

namespace ferrox::common::lru {
namespace {

using namespace std::chrono_literals;

TEST(LruCache, NoOptionsNeverEvictsOrExpires) {
  ScopedManualClock clock;
  LruCache<int, int> c;
  for (int i = 0; i < 1000; ++i) c.Set(i, i);
  clock->Advance(24h * 365);
  EXPECT_EQ(c.Get(0), (std::pair{0, true}));
  auto [v, exp, ok] = c.GetWithExpire(999);
  EXPECT_TRUE(ok);
  EXPECT_EQ(exp.Unix(), 0);
  EXPECT_EQ(c.LenForTest(), 1000u);
}

TEST(LruCache, EvictsLeastRecentlyUsed) {
  std::vector<std::string> evicted;
  LruCache<std::string, int> c(WithSize(2), WithEvict([&](const std::string& k, int) { evicted.push_back(k); }));
  c.Set("A", 1);
  c.Set("B", 2);
  c.Get("A");
  c.Set("C", 3);
  EXPECT_TRUE(c.Exist("A"));
  EXPECT_FALSE(c.Exist("B"));
  EXPECT_TRUE(c.Exist("C"));
  EXPECT_EQ(evicted, std::vector<std::string>{"B"});
  c.Set("C", 4);  // re-setting a present key evicts nothing
  EXPECT_EQ(c.LenForTest(), 2u);
  EXPECT_EQ(evicted.size(), 1u);

  LruCache<int, int> unbounded(WithSize(-1));
  for (int i = 0; i < 100; ++i) unbounded.Set(i, i);
  EXPECT_EQ(unbounded.LenForTest(), 100u);
}

TEST(LruCache, AgeingSweepsExpiredFront) {
  ScopedManualClock clock(Time::FromUnix(1000, 900'000'000));  // 0.9 s into a second
  std::vector<int> evicted;
  LruCache<int, int> c(WithAge(10), WithEvict([&](int k, int) { evicted.push_back(k); }));
  c.Set(1, 1);
  c.Set(2, 2);
  clock->Advance(5s);
  c.Set(3, 3);
  clock->Advance(4s);  // 9.9 s after the write of 1 and 2, still in the second before expiry
  EXPECT_EQ(c.Get(1).second, true);  // 1 moves to the back: order 2, 3, 1
  clock->Advance(200ms);  // whole-second expiry: 9.1 s after the stored second's 0.9
  EXPECT_FALSE(c.Get(2).second);
  // 2 and then 1 expire at the same second, but the sweep stops at 3, which is live.
  EXPECT_EQ(evicted, std::vector<int>{2});
  EXPECT_TRUE(c.Exist(1));  // expired, not yet removed: still present
  EXPECT_FALSE(c.Get(1).second);
  EXPECT_EQ(evicted, (std::vector<int>{2, 1}));
}

TEST(LruCache, SetWithExpireInThePast) {
  ScopedManualClock clock;
  std::vector<int> evicted;
  LruCache<int, int> c(WithAge(10), WithEvict([&](int k, int) { evicted.push_back(k); }));
  const Time past = GetClock().Now().Add(-1s);
  c.SetWithExpire(1, 1, past);
  EXPECT_FALSE(c.Exist(1));
  EXPECT_EQ(evicted, std::vector<int>{1});
  c.Set(2, 2);
  c.SetWithExpire(3, 3, past);  // behind a live front entry: kept until the sweep reaches it
  EXPECT_TRUE(c.Exist(3));
}

TEST(LruCache, StaleReturnsExpired) {
  ScopedManualClock clock;
  LruCache<int, int> c(WithAge(10), WithStale(true));
  c.Set(1, 1);
  clock->Advance(1h);
  auto [v, exp, ok] = c.GetWithExpire(1);
  EXPECT_TRUE(ok);
  EXPECT_EQ(v, 1);
  EXPECT_TRUE(exp.Before(GetClock().Now()));
}

TEST(LruCache, UpdateAgeOnGet) {
  ScopedManualClock clock;
  LruCache<int, int> c(WithAge(10), WithUpdateAgeOnGet());
  const int64_t start = GetClock().Now().Unix();
  c.Set(1, 1);
  clock->Advance(8s);
  c.Get(1);
  EXPECT_EQ(std::get<1>(c.GetWithExpire(1)).Unix(), start + 8 + 10);
  clock->Advance(9s);
  EXPECT_TRUE(c.Get(1).second);
  clock->Advance(10s);
  EXPECT_FALSE(c.Get(1).second);
}

TEST(LruCache, GetOrStoreAndCompute) {
  ScopedManualClock clock;
  LruCache<int, int> c(WithAge(10));
  int made = 0;
  EXPECT_EQ(c.GetOrStore(1, [&] { return ++made; }), (std::pair{1, false}));
  EXPECT_EQ(c.GetOrStore(1, [&] { return ++made; }), (std::pair{1, true}));
  clock->Advance(11s);
  EXPECT_EQ(c.GetOrStore(1, [&] { return ++made; }), (std::pair{2, false}));
  clock->Advance(9s);
  EXPECT_TRUE(c.Get(1).second);  // the new entry got a fresh expiry

  auto incr = [](const int& old, bool loaded) { return std::pair{loaded ? old + 1 : 100, false}; };
  EXPECT_EQ(c.Compute(7, incr), (std::pair{100, true}));
  EXPECT_EQ(c.Compute(7, incr), (std::pair{101, true}));
  auto del = [](const int&, bool) { return std::pair{0, true}; };
  EXPECT_EQ(c.Compute(7, del), (std::pair{0, false}));
  EXPECT_FALSE(c.Exist(7));
  EXPECT_EQ(c.Compute(8, del), (std::pair{0, false}));
  EXPECT_FALSE(c.Exist(8));
}

TEST(LruCache, ClearAndCloneTo) {
  int evictions = 0;
  LruCache<int, std::string> src(WithEvict([&](int, const std::string&) { ++evictions; }));
  for (int i = 0; i < 5; ++i) src.Set(i, std::to_string(i));
  LruCache<int, std::string> dst(WithSize(3));
  dst.Set(99, "gone");
  src.CloneTo(dst);
  EXPECT_EQ(dst.LenForTest(), 5u);  // every entry copied despite the smaller bound
  EXPECT_FALSE(dst.Exist(99));
  // Copies, not shared records: a change in one cache stays there.
  src.Set(0, "changed");
  EXPECT_EQ(dst.Get(0).first, "0");
  dst.Set(10, "10");  // one insertion removes one front entry only
  EXPECT_EQ(dst.LenForTest(), 5u);
  EXPECT_FALSE(dst.Exist(1));

  src.Clear();
  EXPECT_EQ(src.LenForTest(), 0u);
  EXPECT_EQ(evictions, 0);
}

}  // namespace
}  // namespace ferrox::common::lru
