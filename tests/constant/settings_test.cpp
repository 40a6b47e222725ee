#include "constant/settings.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/settings_edit.hpp"

namespace ferrox::constant {
namespace {

int Mark() {
  return ReadSettings([](const Settings& s) { return s.routing_mark; });
}

// A read sees every edit published before it began, on this thread and on others; a read inside
// a read keeps the outer one's record valid.
TEST(Settings, ReadsSeeEarlierEdits) {
  ferrox::testing::SetSetting(&Settings::routing_mark, 1);
  EXPECT_EQ(Mark(), 1);
  ferrox::testing::SetSetting(&Settings::routing_mark, 2);
  EXPECT_EQ(Mark(), 2);
  int other = 0;
  std::thread([&] { other = Mark(); }).join();
  EXPECT_EQ(other, 2);

  ReadSettings([](const Settings& outer) {
    ferrox::testing::SetSetting(&Settings::routing_mark, 3);
    EXPECT_EQ(Mark(), 3);
    EXPECT_EQ(outer.routing_mark, 2) << "the outer record is still whole";
  });
  EXPECT_EQ(Mark(), 3);
  ferrox::testing::SetSetting(&Settings::routing_mark, 0);
}

}  // namespace
}  // namespace ferrox::constant
