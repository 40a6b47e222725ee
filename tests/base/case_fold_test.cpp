#include <gtest/gtest.h>

#include "base/text.hpp"

namespace ferrox {
namespace {

// Simple case folding, the same on every system: letters whose upper case is shared with another
// (final sigma, long s, the Kelvin sign) fold to one letter, astral letters fold, dotted capital I
// has no simple folding, and code points without a case (or outside Unicode) stay as they are.
TEST(Text, SimpleFoldFollowsTheUnicodeFolding) {
  struct Case {
    char32_t in, folded;
  } cases[] = {
      {U'A', U'a'},
      {U'\u00C9', U'\u00E9'},          // É
      {U'\u00E9', U'\u00E9'},          // é
      {U'\u03C2', U'\u03C3'},          // final sigma
      {U'\u03A3', U'\u03C3'},          // capital sigma
      {U'\u017F', U's'},               // long s
      {U'\u212A', U'k'},               // Kelvin sign
      {U'\u1E9E', U'\u00DF'},          // capital sharp s
      {U'\u0130', U'\u0130'},          // dotted capital I
      {U'\u0100', U'\u0101'},          // every other code point, from a run of stride 2
      {U'\u0101', U'\u0101'},
      {U'\uAB70', U'\u13A0'},          // Cherokee folds to its capitals
      {U'\U00010400', U'\U00010428'},  // Deseret long I
      {U'\U0001E921', U'\U0001E943'},  // the last row of the table
      {U'\u4E2D', U'\u4E2D'},          // no case
      {char32_t{0x110000}, char32_t{0x110000}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<uint32_t>(SimpleFold(c.in)), static_cast<uint32_t>(c.folded))
        << std::hex << static_cast<uint32_t>(c.in);
  }
  // A folded code point folds to itself: each case class has one member that stands for it.
  for (char32_t r = 0; r < 0x20000; ++r) {
    ASSERT_EQ(SimpleFold(SimpleFold(r)), SimpleFold(r)) << std::hex << static_cast<uint32_t>(r);
  }
}

}  // namespace
}  // namespace ferrox
