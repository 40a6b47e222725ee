/*
 * Checks that the clock reading follows a signed offset, with manual time standing still between
 * the two reads.
 */
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "ntp/time.hpp"

namespace ferrox::ntp {
namespace {

TEST(ProcessClock, AddsTheMeasuredOffset) {
  ScopedManualClock clock(Time::FromUnix(1700000000, 250));
  EXPECT_TRUE(Now().Equal(GetClock().Now()));
  SetOffset(2s);
  EXPECT_EQ(Now().Sub(GetClock().Now()), 2s);
  SetOffset(-1500ms);
  EXPECT_EQ(Now().Sub(GetClock().Now()), -1500ms);
  // Zero also clears the offset for later tests.
  SetOffset(0s);
  EXPECT_TRUE(Now().Equal(GetClock().Now()));
}

}  // namespace
}  // namespace ferrox::ntp
