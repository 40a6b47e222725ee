/*
 * Checks that Queue is first in, first out and yields empty strings when it holds nothing.
 */
#include "common/queue/queue.hpp"

#include <string>

#include <gtest/gtest.h>

namespace ferrox::common::queue {
namespace {

TEST(Queue, FifoAndEmptyValues) {
  Queue<std::string> q(10);
  EXPECT_EQ(q.Pop(), "");
  EXPECT_EQ(q.Last(), "");
  EXPECT_TRUE(q.Copy().empty());
  q.Put();
  EXPECT_EQ(q.Len(), 0);
  q.Put("a", "b");
  q.Put("c");
  EXPECT_EQ(q.Last(), "c");
  // Taken before the Pop, which must leave it unchanged.
  auto copy = q.Copy();
  EXPECT_EQ(q.Pop(), "a");
  EXPECT_EQ(copy, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(q.Len(), 2);
}

}  // namespace
}  // namespace ferrox::common::queue
