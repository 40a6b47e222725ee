/*
 * Checks that ProcessNow gives the current clock's time plus the offset last set, with a manual
 * clock holding time still so the differences are exact.
 */
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/process_clock.hpp"

namespace ferrox {
namespace {

TEST(ProcessClock, AddsTheMeasuredOffset) {
  ScopedManualClock clock(Time::FromUnix(1700000000, 250));
  EXPECT_TRUE(ProcessNow().Equal(GetClock().Now()));
  SetClockOffset(2s);
  EXPECT_EQ(ProcessNow().Sub(GetClock().Now()), 2s);
  SetClockOffset(-1500ms);
  EXPECT_EQ(ProcessNow().Sub(GetClock().Now()), -1500ms);
  SetClockOffset(0s);
  EXPECT_TRUE(ProcessNow().Equal(GetClock().Now()));
}

}  // namespace
}  // namespace ferrox
