/*
 * Checks the delays that Backoff gives for an attempt number, with and without jitter, and its
 * separate attempt counter.
 */
#include "component/slowdown/backoff.hpp"

#include <gtest/gtest.h>

namespace ferrox::component::slowdown {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, WithoutJitter) {
  Backoff b(2, false, 1s, 60s);
  // Doubles from the minimum: attempt 5 gives 32 s, and attempt 6 would give 64 s but is capped at
  // 60 s.
  const Duration want[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (int n = 0; n < 8; ++n) EXPECT_EQ(b.ForAttempt(n), want[n]) << n;

  Backoff defaults;
  EXPECT_EQ(defaults.ForAttempt(0), 100ms);
  EXPECT_EQ(defaults.ForAttempt(1), 200ms);
  EXPECT_EQ(defaults.ForAttempt(2), 400ms);
  EXPECT_EQ(defaults.ForAttempt(10), 10s);
  EXPECT_EQ(defaults.ForAttempt(5000), 10s);  // beyond the range of a duration

  Backoff fixed(2, false, 5s, 5s);
  for (int n = 0; n < 4; ++n) EXPECT_EQ(fixed.ForAttempt(n), 5s);
}

TEST(Backoff, JitterStaysInRange) {
  Backoff b(2, true, 10ms, 1s);
  EXPECT_EQ(b.ForAttempt(0), 10ms);
  for (int i = 0; i < 200; ++i) {
    const Duration d1 = b.ForAttempt(1);
    EXPECT_GE(d1, 10ms);
    EXPECT_LT(d1, 20ms);
    // The range runs from the minimum up to the delay without jitter, 10 ms * 2 * 2 = 40 ms,
    // exclusive.
    const Duration d2 = b.ForAttempt(2);
    EXPECT_GE(d2, 10ms);
    EXPECT_LT(d2, 40ms);
    // Without the cap, attempt 7 could reach 1280 ms.
    EXPECT_LE(b.ForAttempt(7), 1s);
  }
}

TEST(Backoff, AttemptCounter) {
  Backoff b;
  b.AddAttempt();
  b.AddAttempt();
  EXPECT_EQ(b.Attempt(), 2);
  b.Reset();
  EXPECT_EQ(b.Attempt(), 0);
}

}  // namespace
}  // namespace ferrox::component::slowdown
