// The rule wrapper's counters, times and switch.
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "rule_support.hpp"
#include "rules/wrapper.hpp"

namespace ferrox::rules {
namespace {

using constant::Metadata;

// The manual clock makes the times exact. The first miss falls at 1700000000, the hit 5 s later at
// 1700000005 and the second miss 7 s after that at 1700000012, which replaces the first miss time.
TEST(RuleWrapperTest, CountsHitsAndMissesWithTheirTimes) {
  ScopedManualClock clock(Time::FromUnix(1700000000));
  RuleWrapper w(*testing::ParseLine("DOMAIN,a.com,Proxy"));
  // Never evaluated: both times read as the Unix epoch.
  EXPECT_EQ(w.HitAt().UnixNano(), 0);
  EXPECT_EQ(w.MissAt().UnixNano(), 0);

  Metadata hit, miss;
  hit.Host = "a.com";
  miss.Host = "b.com";
  EXPECT_FALSE(testing::MatchOnce(w, miss).matched);
  clock->Advance(5s);
  const auto m = testing::MatchOnce(w, hit);
  EXPECT_TRUE(m.matched);
  EXPECT_EQ(m.adapter, "Proxy");
  clock->Advance(7s);
  EXPECT_FALSE(testing::MatchOnce(w, miss).matched);

  EXPECT_EQ(w.HitCount(), 1u);
  EXPECT_EQ(w.MissCount(), 2u);
  EXPECT_EQ(w.HitAt().Unix(), 1700000005);
  EXPECT_EQ(w.MissAt().Unix(), 1700000012);
  // The expected offset is computed on the same machine, so the check holds in any time zone.
  EXPECT_EQ(w.HitAt().Offset(), Time::FromUnix(1700000005).Local().Offset());  // local time
}

// MATCH accepts every record, so a miss here can only come from the switch. Enabling it again
// restores both matching and counting.
TEST(RuleWrapperTest, DisabledNeitherMatchesNorCounts) {
  RuleWrapper w(*testing::ParseLine("MATCH,DIRECT"));
  Metadata m;
  w.SetDisabled(true);
  EXPECT_TRUE(w.IsDisabled());
  const auto off = testing::MatchOnce(w, m);
  EXPECT_FALSE(off.matched);
  EXPECT_EQ(off.adapter, "");
  EXPECT_EQ(w.HitCount() + w.MissCount(), 0u);
  EXPECT_EQ(w.HitAt().UnixNano(), 0);

  w.SetDisabled(false);
  EXPECT_TRUE(testing::MatchOnce(w, m).matched);
  EXPECT_EQ(w.HitCount(), 1u);
}

// Unwrap must return the very same rule object, not an equal one. The provider name is collected
// from inside the AND, and no registry is needed for that.
TEST(RuleWrapperTest, ForwardsAndUnwraps) {
  const auto rule = *testing::ParseLine("AND,((DOMAIN,a.com),(RULE-SET,ads)),REJECT");
  RuleWrapper w(rule);
  EXPECT_EQ(w.Unwrap(), rule);
  EXPECT_EQ(w.Adapter(), "REJECT");
  EXPECT_EQ(w.Payload(), "((Domain,a.com) && (RuleSet,ads))");
  EXPECT_EQ(w.RuleType(), constant::RuleType::kAND);
  EXPECT_EQ(w.ProviderNames(), std::vector<std::string>{"ads"});
}

// UnmarshalText returns an error, so false means success. 10:20:30 at +02:00 is 08:20:30 UTC, or
// 1709281230. The second text lacks the "T" and the offset, and its failure must keep the stored
// time.
TEST(AtomicTimeTest, TextForm) {
  AtomicTime t;
  EXPECT_EQ(t.Load().UnixNano(), 0);
  EXPECT_FALSE(t.UnmarshalText("2024-03-01T10:20:30.123456789+02:00"));
  EXPECT_EQ(t.Load().UnixNano(), Time::FromUnix(1709281230, 123456789).UnixNano());
  EXPECT_EQ(Time::Parse3339(t.MarshalText())->UnixNano(), t.Load().UnixNano());
  EXPECT_TRUE(t.UnmarshalText("2024-03-01 10:20:30"));
  EXPECT_EQ(t.Load().UnixNano(), Time::FromUnix(1709281230, 123456789).UnixNano());  // unchanged
}

}  // namespace
}  // namespace ferrox::rules
