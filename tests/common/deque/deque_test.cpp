/*
 * Checks a ring-buffer deque through its public calls: how capacity follows length, that order
 * survives wrapping, that clearing drops element references, and which messages misuse raises.
 * Each test builds its own deque, so none depends on another. The expected capacities rest on a
 * smallest non-zero ring of 8 slots.
 */
#include "common/deque/deque.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace ferrox::common::deque {
namespace {

TEST(Deque, GrowsAndShrinksByPowersOfTwo) {
  Deque<int> d;
  EXPECT_EQ(d.Cap(), 0);
  for (int i = 0; i < 9; ++i) d.PushBack(i);
  EXPECT_EQ(d.Cap(), 16);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(d.PopFront(), i);
  // Nine elements needed 16 slots; with 4 left, a quarter of that, the ring has halved. Emptying
  // it further must not take it below 8.
  EXPECT_EQ(d.Len(), 4);
  EXPECT_EQ(d.Cap(), 8);
  while (d.Len() > 0) d.PopBack();
  EXPECT_EQ(d.Cap(), 8);
}

TEST(Deque, OrderAcrossTheRingsEnd) {
  Deque<int> d;
  int next_in = 0, next_out = 0;
  for (int i = 0; i < 6; ++i) d.PushBack(next_in++);
  for (int round = 0; round < 20; ++round) {  // head and tail wrap many times in a ring of 8
    d.PushBack(next_in++);
    EXPECT_EQ(d.PopFront(), next_out++);
  }
  EXPECT_EQ(d.Cap(), 8);
  d.PushBack(100);
  EXPECT_EQ(d.PopBack(), 100);
  // The ring holds 20 to 25 here and next_out stays at 20 from now on, so the swap below turns 21,
  // 22 into 22, 21.
  EXPECT_EQ(d.PopFront(), next_out);
  d.Swap(0, 1);
  EXPECT_EQ(d.PopFront(), next_out + 2);
  EXPECT_EQ(d.PopFront(), next_out + 1);
}

TEST(Deque, ClearReleasesWrappedElements) {
  Deque<std::shared_ptr<int>> d;
  auto held = std::make_shared<int>(1);
  for (int i = 0; i < 6; ++i) d.PushBack(held);
  for (int i = 0; i < 4; ++i) d.PopFront();
  for (int i = 0; i < 4; ++i) d.PushBack(held);  // the range now wraps
  // Six stored copies plus held itself; a popped slot that kept its pointer would raise the count.
  EXPECT_EQ(held.use_count(), 7);
  d.Clear();
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(d.Len(), 0);
  EXPECT_EQ(d.Cap(), 8);
}

TEST(Deque, ContractViolations) {
  Deque<int> d;
  try {
    d.PopFront();
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "deque: PopFront() called on empty queue");
  }
  try {
    d.PopBack();
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "deque: PopBack() called on empty queue");
  }
  d.PushBack(1);
  try {
    d.Swap(0, 3);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "deque: index out of range 3 with length 1");
  }
}

}  // namespace
}  // namespace ferrox::common::deque
