#include "common/arc/arc.hpp"

#include <string>

#include <gtest/gtest.h>

namespace ferrox::common::arc {
namespace {

const Time kExpiry = Time::FromUnix(1700000000);

TEST(ARC, NewKeysBeyondCapacityDropTheOldest) {
  ARC<std::string, int> c(WithSize(2));
  c.SetWithExpire("A", 1, kExpiry);
  c.SetWithExpire("B", 2, kExpiry);
  c.SetWithExpire("C", 3, kExpiry);
  EXPECT_FALSE(c.Get("A").second);
  EXPECT_EQ(c.Len(), 2);
  // No ghost of A was kept: storing it again is a new key that drops B.
  c.SetWithExpire("A", 1, kExpiry);
  EXPECT_FALSE(c.Get("B").second);
  EXPECT_EQ(c.Len(), 2);
}

TEST(ARC, GhostHitAdaptsAndRevives) {
  ARC<std::string, int> c(WithSize(2));
  c.SetWithExpire("A", 1, kExpiry);
  c.SetWithExpire("B", 2, kExpiry);
  EXPECT_EQ(c.Get("A"), (std::pair{1, true}));  // A moves to t2
  c.SetWithExpire("C", 3, kExpiry);            // B is demoted to b1
  EXPECT_EQ(c.Len(), 2);
  EXPECT_FALSE(c.Get("B").second);  // ghost hit: p rises, A goes to b2, B to t2 without value
  EXPECT_EQ(c.Len(), 1);
  c.SetWithExpire("B", 20, kExpiry);
  EXPECT_EQ(c.Len(), 2);
  EXPECT_EQ(c.Get("B"), (std::pair{20, true}));
  EXPECT_EQ(c.Get("C"), (std::pair{3, true}));
  // A is a ghost on b2 now; reading it demotes again but reports nothing.
  EXPECT_FALSE(c.Get("A").second);
}

TEST(ARC, ExpiryIsReportedNotActedOn) {
  ARC<int, int> c(WithSize(4));
  const Time past = Time::FromUnix(1000);
  c.SetWithExpire(1, 10, past);
  auto [v, exp, ok] = c.GetWithExpire(1);
  EXPECT_TRUE(ok);
  EXPECT_EQ(v, 10);
  EXPECT_EQ(exp.Unix(), 1000);
  auto [v2, exp2, ok2] = c.GetWithExpire(2);
  EXPECT_FALSE(ok2);
  EXPECT_TRUE(exp2.IsZero());
}

TEST(ARC, ClearKeepsCapacity) {
  ARC<int, int> c(WithSize(2));
  for (int i = 0; i < 3; ++i) c.SetWithExpire(i, i, kExpiry);
  c.Clear();
  EXPECT_EQ(c.Len(), 0);
  for (int i = 0; i < 3; ++i) c.SetWithExpire(i, i, kExpiry);
  EXPECT_EQ(c.Len(), 2);
  EXPECT_FALSE(c.Get(0).second);
}

TEST(ARC, NonPositiveCapacityKeepsEverything) {
  for (int64_t cap : {int64_t{0}, int64_t{-1}}) {
    ARC<int, int> c(WithSize(cap));
    for (int i = 0; i < 50; ++i) c.SetWithExpire(i, i, kExpiry);
    EXPECT_EQ(c.Len(), 50) << cap;
    EXPECT_TRUE(c.Get(0).second) << cap;
  }
}

}  // namespace
}  // namespace ferrox::common::arc
