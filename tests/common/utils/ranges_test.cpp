/*
 * Checks the parsing of number ranges from text or from a list, then the lookup, walk and merge of
 * the parsed ranges. The number type sets the upper limit, and the tests go up to that limit
 * because counting past it would wrap to zero.
 */
#include <gtest/gtest.h>

#include "common/utils/ranges.hpp"

namespace ferrox::common::utils {
namespace {

TEST(IntRanges, ParsesTextForms) {
  struct Case {
    std::string_view text;
    std::string_view want;  // String() of the result
  };
  // Commas and slashes both separate items, brackets and blanks are dropped, and a reversed range
  // is turned round. Empty text means every number, shown as "*", but an empty item after others
  // is ignored.
  const Case cases[] = {
      {"", "*"},           {"  *  ", "*"},      {"80,443/8000-9000", "80/443/8000-9000"},
      {"9000-8000", "8000-9000"}, {"[80]", "80"}, {"80/", "80"},
      {" [ 1 - 2 ] ", "1-2"},     {"65535", "65535"},
  };
  for (const auto& c : cases) {
    auto r = NewUnsignedRanges<uint16_t>(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
    EXPECT_EQ(r->String(), c.want) << c.text;
  }
}

TEST(IntRanges, RefusesMalformedAndOutOfRangeNumbers) {
  const std::string_view bad16[] = {"1-2-3", "a", "80-x", "-5", "+5", "1.5", "65536", "70000", "0-65536",
                                    "99999999999999999999"};
  for (auto text : bad16) {
    auto r = NewUnsignedRanges<uint16_t>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().Message(), "intRanges error") << text;
    EXPECT_TRUE(r.error().Is(ErrIntRanges()));
  }
  EXPECT_FALSE(NewUnsignedRanges<uint8_t>("256"));
  EXPECT_TRUE(NewUnsignedRanges<uint8_t>("255"));
  EXPECT_TRUE(NewUnsignedRanges<uint64_t>("18446744073709551615"));
}

// The limit applies to the items of one text, counted before empty ones are dropped. The list form
// takes 40 ranges and skips its empty entry.
TEST(IntRanges, AtMost28Items) {
  std::string text = "1";
  for (int i = 2; i <= 28; ++i) text += "/" + std::to_string(i);
  EXPECT_EQ(NewUnsignedRanges<uint16_t>(text)->size(), 28u);
  auto over = NewUnsignedRanges<uint16_t>(text + "/");  // the empty 29th item counts
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "intRanges error, too many ranges to use, maximum support 28 ranges");
  EXPECT_TRUE(over.error().Is(ErrIntRanges()));

  std::vector<std::string> list;
  for (int i = 0; i < 40; ++i) list.push_back(std::to_string(i * 10) + "-" + std::to_string(i * 10 + 5));
  list.push_back("");
  auto many = NewUnsignedRangesFromList<uint16_t>(list);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->size(), 40u);
  // One bad entry fails the whole list.
  EXPECT_FALSE(NewUnsignedRangesFromList<uint16_t>({"1", "70000"}));
}

TEST(IntRanges, CheckRangeAndMerge) {
  auto any = *NewUnsignedRanges<uint16_t>("*");
  EXPECT_TRUE(any.Check(0));
  EXPECT_TRUE(any.Check(65535));
  auto some = *NewUnsignedRanges<uint16_t>("200-299/304");
  EXPECT_TRUE(some.Check(200));
  EXPECT_TRUE(some.Check(304));
  EXPECT_FALSE(some.Check(300));

  std::vector<uint16_t> seen;
  // The walk must end after 65535; a 16-bit counter stepped once more would be 0 again and never
  // pass the end.
  NewUnsignedRanges<uint16_t>("65534-65535")->Range([&](uint16_t v) {
    seen.push_back(v);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<uint16_t>{65534, 65535}));
  seen.clear();
  // Returning false ends the whole walk, not just the current range: 7 is still delivered, but the
  // later 1 is not.
  NewUnsignedRanges<uint16_t>("5-9/1")->Range([&](uint16_t v) {
    seen.push_back(v);
    return v < 7;
  });
  EXPECT_EQ(seen, (std::vector<uint16_t>{5, 6, 7}));

  using R = Range<uint64_t>;
  // Merge sorts and joins ranges that overlap or touch. 1-5 and 6-8 become 1-8, while 10-20 stays
  // apart because 9 is missing.
  IntRanges<uint64_t> raw({R(10, 20), R(1, 5), R(6, 8), R(30, 40), R(35, 50)});
  EXPECT_EQ(raw.Merge(), IntRanges<uint64_t>({R(1, 8), R(10, 20), R(30, 50)}));
  const uint64_t max = UINT64_MAX;
  // A range ending at the maximum has no next number, so a test for touching ranges by end + 1
  // would overflow here.
  IntRanges<uint64_t> top({R(5, max), R(7, 9), R(max, max)});
  EXPECT_EQ(top.Merge(), IntRanges<uint64_t>({R(5, max)}));
  EXPECT_TRUE(IntRanges<uint64_t>().Merge().empty());
  EXPECT_EQ(NewRange<uint32_t>(9, 3), Range<uint32_t>(3, 9));
}

}  // namespace
}  // namespace ferrox::common::utils
