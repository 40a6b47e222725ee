#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "common/atomic/slot.hpp"

namespace ferrox::common::atomic {
namespace {

// Readers that took the value once and then sit idle must not keep it alive past a store, and a
// value handed out survives the store for as long as its holder keeps it.
TEST(Slot, StoreReleasesWhatIdleReadersSawLast) {
  auto one = std::make_shared<const int>(1);
  std::weak_ptr<const int> first = one;
  Slot<const int> slot(std::move(one));
  std::shared_ptr<const int> held;
  std::atomic<int> loaded{0};
  std::atomic<bool> stored{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&, i] {
      auto v = slot.Load();
      EXPECT_EQ(*v, 1);
      if (i == 0) held = v;  // one reader hands its reference out before the store
      v.reset();
      ++loaded;
      while (!stored.load()) std::this_thread::yield();
      EXPECT_EQ(*slot.Load(), 2);
    });
  }
  while (loaded.load() < 4) std::this_thread::yield();
  slot.Store(std::make_shared<const int>(2));
  EXPECT_FALSE(first.expired()) << "a reference handed out keeps its value";
  held.reset();
  EXPECT_TRUE(first.expired()) << "no reader's own entry keeps the old value";
  stored = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(*slot.Load(), 2);
}

// Readers on more threads than the slot has entries for, while a writer stores and swaps: every
// thread sees values only move forward and ends on the last one.
TEST(Slot, ConcurrentReadersSeeStoresInOrder) {
  constexpr int kWrites = 500;
  const int readers_n = static_cast<int>(detail::kSlotThreads) + 6;
  Slot<const int> slot(std::make_shared<const int>(0));
  std::atomic<bool> done{false};
  std::atomic<int> backwards{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < readers_n; ++i) {
    readers.emplace_back([&] {
      int last = 0;
      auto check = [&] {
        auto v = slot.Load();
        if (*v < last) ++backwards;
        last = *v;
      };
      while (!done.load(std::memory_order_acquire)) {
        check();
        std::this_thread::yield();  // more readers than cores: leave the writer its turns
      }
      check();
      EXPECT_EQ(last, kWrites);
    });
  }
  for (int n = 1; n <= kWrites; ++n) {
    if (n % 2 == 0) {
      auto cur = slot.Load();
      EXPECT_FALSE(slot.CompareAndSwap(std::make_shared<const int>(*cur), std::make_shared<const int>(-1)))
          << "an equal value is not the same value";
      EXPECT_TRUE(slot.CompareAndSwap(cur, std::make_shared<const int>(n)));
    } else {
      slot.Store(std::make_shared<const int>(n));
    }
  }
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  EXPECT_EQ(backwards.load(), 0);
}

TEST(Slot, EmptyValues) {
  Slot<int> slot;
  EXPECT_EQ(slot.Load(), nullptr);
  EXPECT_EQ(slot.Load(), nullptr) << "the second read comes from the thread's own entry";
  slot.Store(std::make_shared<int>(7));
  auto v = slot.Load();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, 7);
  EXPECT_TRUE(slot.CompareAndSwap(v, nullptr));
  EXPECT_EQ(slot.Load(), nullptr);
}

}  // namespace
}  // namespace ferrox::common::atomic
