/*
 * Races four threads through one ResettableOnce: the callable runs a single time until Reset
 * allows one more run.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/once/once.hpp"

namespace ferrox::common::once {
namespace {

TEST(ResettableOnce, RunsOnceUntilReset) {
  ResettableOnce once;
  once.Reset();  // never ran: nothing changes
  int calls = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { once.Do([&] { ++calls; }); });
  // calls is a plain int, so every thread is joined before it is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls, 1);
  once.Do([&] { ++calls; });
  EXPECT_EQ(calls, 1);
  once.Reset();
  EXPECT_FALSE(once.Done());
  once.Do([&] { ++calls; });
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(once.Done());
}

}  // namespace
}  // namespace ferrox::common::once
