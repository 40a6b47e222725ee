// The token bucket behind paced relays, on instants the test chooses.
#include <gtest/gtest.h>

#include "common/net/rate_limited_conn.hpp"

namespace ferrox::common::net {
namespace {

using std::chrono::milliseconds;

TEST(TokenBucket, PacesTakesToTheRateAfterABurst) {
  // 1000 bytes per second, bursts of 2000; the bucket starts full at instant 0.
  struct Step {
    int64_t at_ms;
    uint64_t take;
    int64_t wait_ms;
  } steps[] = {
      {0, 1500, 0},     // within the first burst
      {0, 1000, 500},   // 500 bytes of debt: half a second
      {500, 0, 0},      // the debt is paid by then
      {1000, 600, 100}, // 500 refilled, 100 short
      {100000, 2500, 500}, // a long idle refills only up to the burst
      {100000, 0, 500},    // taking nothing changes nothing
  };
  TokenBucket bucket(1000, 2000, Duration::zero());
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at_ms);
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(bucket.Take(s.take, milliseconds(s.at_ms))).count(), s.wait_ms);
  }
}

TEST(TokenBucket, LimitBurstIsNeverBelowTheRate) {
  EXPECT_EQ((RateLimit{.bytes_per_sec = 5000, .burst_bytes_per_sec = 100}).Burst(), 5000u);
  EXPECT_EQ((RateLimit{.bytes_per_sec = 5000, .burst_bytes_per_sec = 8000}).Burst(), 8000u);
  EXPECT_FALSE((RateLimit{.after_bytes = 10, .burst_bytes_per_sec = 8000}).Active());
}

}  // namespace
}  // namespace ferrox::common::net
