#include "common/xsync/map.hpp"

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ferrox::common::xsync {
namespace {

// Places keys by hand: the key is its own hash, so bits 7 and up pick the bucket and the low 7
// bits the tag.
struct IdentityHash {
  uint64_t operator()(uint64_t, uint64_t key) const { return key; }
};
using PlacedMap = Map<uint64_t, int, IdentityHash>;
uint64_t KeyIn(uint64_t bucket, uint64_t i) { return (i << 12) | (bucket << 7) | (i & 0x7f); }

TEST(XsyncMap, NewMap) {
  Map<std::string, int> m;
  EXPECT_EQ(m.Size(), 0);
  EXPECT_EQ(m.Load("a"), (std::pair{0, false}));
  auto info = m.Info();
  EXPECT_EQ(info.buckets, 32u);
  EXPECT_EQ(info.stripes, 8u);
}

TEST(XsyncMap, Operations) {
  Map<std::string, int> m;
  m.Store("a", 1);
  m.Store("a", 2);
  EXPECT_EQ(m.Load("a"), (std::pair{2, true}));

  EXPECT_EQ(m.LoadOrStore("a", 9), (std::pair{2, true}));
  EXPECT_EQ(m.LoadOrStore("b", 3), (std::pair{3, false}));
  EXPECT_EQ(m.Load("b"), (std::pair{3, true}));

  int calls = 0;
  auto factory = [&] { return ++calls * 10; };
  EXPECT_EQ(m.LoadOrStoreFn("c", factory), (std::pair{10, false}));
  EXPECT_EQ(m.LoadOrStoreFn("c", factory), (std::pair{10, true}));
  EXPECT_EQ(m.LoadOrStoreFn("a", factory), (std::pair{2, true}));
  EXPECT_EQ(calls, 1);

  EXPECT_EQ(m.LoadAndDelete("zz"), (std::pair{0, false}));
  EXPECT_EQ(m.Size(), 3);
  EXPECT_EQ(m.LoadAndDelete("a"), (std::pair{2, true}));
  EXPECT_EQ(m.Load("a"), (std::pair{0, false}));
  EXPECT_EQ(m.Size(), 2);
}

TEST(XsyncMap, FullChainGrowsOnlyAboveLoadLimit) {
  PlacedMap m;
  // Six keys of one bucket: the sixth goes to an overflow bucket, far below 120 entries.
  for (uint64_t i = 0; i < 6; ++i) m.Store(KeyIn(0, i), static_cast<int>(i));
  EXPECT_EQ(m.Info().buckets, 32u);
  // 115 more keys spread over the other buckets, four per bucket: 121 entries, no full chain.
  uint64_t added = 0;
  for (uint64_t b = 1; b < 32 && added < 115; ++b) {
    for (uint64_t i = 0; i < 4 && added < 115; ++i, ++added) m.Store(KeyIn(b, i), 0);
  }
  EXPECT_EQ(m.Size(), 121);
  EXPECT_EQ(m.Info().buckets, 32u);
  // Bucket 0's chain still has four free slots in its overflow bucket, whatever the count.
  for (uint64_t i = 6; i < 10; ++i) m.Store(KeyIn(0, i), 0);
  EXPECT_EQ(m.Info().buckets, 32u);
  // Now the chain is full and the count is above 3.75 per bucket: the table doubles.
  const uint64_t seed = m.Info().seed;
  m.Store(KeyIn(0, 10), 0);
  auto info = m.Info();
  EXPECT_EQ(info.buckets, 64u);
  EXPECT_EQ(info.seed, seed);
  EXPECT_EQ(info.total_growths, 1);
  for (uint64_t i = 0; i <= 10; ++i) EXPECT_TRUE(m.Load(KeyIn(0, i)).second) << i;
  EXPECT_EQ(m.Size(), 126);
}

TEST(XsyncMap, EmptiedBucketShrinks) {
  PlacedMap m;
  // Grow to 64 buckets.
  for (uint64_t b = 0; b < 32; ++b) {
    for (uint64_t i = 0; i < 5; ++i) m.Store(KeyIn(b, i), 1);
  }
  for (uint64_t i = 5; m.Info().buckets == 32; ++i) m.Store(KeyIn(0, i), 1);
  ASSERT_EQ(m.Info().buckets, 64u);
  const uint64_t seed = m.Info().seed;

  std::vector<uint64_t> keys;
  m.Range([&](uint64_t k, int) {
    keys.push_back(k);
    return true;
  });
  // Deleting down to three entries: buckets empty on the way, but the count is above 64·5/128.
  while (keys.size() > 3) {
    m.LoadAndDelete(keys.back());
    keys.pop_back();
  }
  EXPECT_EQ(m.Info().buckets, 64u);
  // The next delete that empties a bucket with at most two entries left halves the table.
  while (m.Info().buckets == 64 && !keys.empty()) {
    m.LoadAndDelete(keys.back());
    keys.pop_back();
  }
  auto info = m.Info();
  EXPECT_EQ(info.buckets, 32u);
  EXPECT_NE(info.seed, seed);
  EXPECT_EQ(info.total_shrinks, 1);
  for (uint64_t k : keys) EXPECT_TRUE(m.Load(k).second);

  // A table of 32 buckets never shrinks.
  while (!keys.empty()) {
    m.LoadAndDelete(keys.back());
    keys.pop_back();
  }
  EXPECT_EQ(m.Info().buckets, 32u);
  EXPECT_EQ(m.Size(), 0);
}

TEST(XsyncMap, RangeStopsAndMayWriteTheSameMap) {
  Map<int, int> m;
  for (int i = 0; i < 200; ++i) m.Store(i, i);
  int visited = 0;
  m.Range([&](int, int) { return ++visited < 10; });
  EXPECT_EQ(visited, 10);

  m.Range([&](int k, int v) {
    EXPECT_EQ(k, v);
    if (k % 2) m.LoadAndDelete(k);
    else m.Store(k + 1000, k + 1000);
    return true;
  });
  for (int i = 0; i < 200; ++i) EXPECT_EQ(m.Load(i).second, i % 2 == 0) << i;
}

TEST(XsyncMap, Clear) {
  Map<int, std::string> m;
  for (int i = 0; i < 1000; ++i) m.Store(i, std::string(40, 'x'));
  const uint64_t seed = m.Info().seed;
  m.Clear();
  auto info = m.Info();
  EXPECT_EQ(info.buckets, 32u);
  EXPECT_NE(info.seed, seed);
  EXPECT_EQ(m.Size(), 0);
  EXPECT_FALSE(m.Load(5).second);
  m.Store(5, "again");
  EXPECT_EQ(m.Load(5).first, "again");
}

TEST(XsyncMap, HelperLimit) {
  EXPECT_EQ(map_detail::ResizeHelperLimit(1), 1);
  EXPECT_EQ(map_detail::ResizeHelperLimit(2), 1);
  EXPECT_EQ(map_detail::ResizeHelperLimit(8), 7);
  EXPECT_EQ(map_detail::ResizeHelperLimit(64), 31);
}

std::string ValueOf(uint64_t key, int version) {
  return "value-of-" + std::to_string(key) + "-version-" + std::to_string(version);  // beyond SSO
}

// Writers insert, overwrite and delete their own keys, so the table grows and shrinks over and
// over, while readers check a stable set of keys that must never go missing.
TEST(XsyncMapStress, GrowAndShrinkLoseNothing) {
  constexpr int kWriters = 4;
  constexpr int kReaders = 4;
  constexpr uint64_t kStable = 16;  // few enough that the emptied table shrinks
  constexpr uint64_t kPerWriter = 3000;
  constexpr int kRounds = 4;
  Map<uint64_t, std::string> m;
  for (uint64_t k = 0; k < kStable; ++k) m.Store(k, ValueOf(k, 0));

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> failures{0};
  std::vector<std::thread> threads;
  // Phases in step, so that the deletes of all writers together empty the table.
  std::barrier phase(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      const uint64_t base = 1'000'000 * (w + 1);
      for (int round = 0; round < kRounds; ++round) {
        for (uint64_t i = 0; i < kPerWriter; ++i) m.Store(base + i, ValueOf(base + i, 1));
        for (uint64_t i = 0; i < kPerWriter; ++i) {
          m.Store(base + i, ValueOf(base + i, 2));
          if (m.Load(base + i).first != ValueOf(base + i, 2)) failures.fetch_add(1);
        }
        phase.arrive_and_wait();
        for (uint64_t i = 0; i < kPerWriter; ++i) {
          if (m.LoadAndDelete(base + i).first != ValueOf(base + i, 2)) failures.fetch_add(1);
        }
        phase.arrive_and_wait();
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      uint64_t k = static_cast<uint64_t>(r) * 97;
      while (!stop.load(std::memory_order_relaxed)) {
        k = (k + 7919) % kStable;
        auto [v, ok] = m.Load(k);
        if (!ok || v != ValueOf(k, 0)) failures.fetch_add(1);
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  stop = true;
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();

  EXPECT_EQ(failures.load(), 0u);
  EXPECT_EQ(m.Size(), static_cast<int64_t>(kStable));
  for (uint64_t k = 0; k < kStable; ++k) ASSERT_EQ(m.Load(k).first, ValueOf(k, 0)) << k;
  EXPECT_GT(m.Info().total_growths, 0);
  EXPECT_GT(m.Info().total_shrinks, 0);
  int64_t ranged = 0;
  m.Range([&](uint64_t, const std::string&) { return ++ranged, true; });
  EXPECT_EQ(ranged, static_cast<int64_t>(kStable));
}

// Clear runs while writers and readers go on: whatever a reader finds is a value written for
// that key, and afterwards the count agrees with the entries.
TEST(XsyncMapStress, ClearWhileRunning) {
  Map<uint64_t, std::string> m;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      for (uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        const uint64_t k = (i * 31 + static_cast<uint64_t>(w)) % 5000;
        if (i % 3 == 2) {
          auto [v, ok] = m.LoadAndDelete(k);
          if (ok && v != ValueOf(k, 1)) failures.fetch_add(1);
        } else {
          m.Store(k, ValueOf(k, 1));
        }
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      for (uint64_t k = 0; !stop.load(std::memory_order_relaxed); k = (k + 1) % 5000) {
        auto [v, ok] = m.Load(k);
        if (ok && v != ValueOf(k, 1)) failures.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    m.Clear();
    std::this_thread::yield();
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0u);
  int64_t ranged = 0;
  m.Range([&](uint64_t k, const std::string& v) {
    EXPECT_EQ(v, ValueOf(k, 1));
    return ++ranged, true;
  });
  EXPECT_EQ(m.Size(), ranged);
  epoch::Collect();
}

}  // namespace
}  // namespace ferrox::common::xsync
