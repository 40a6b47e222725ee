#include <gtest/gtest.h>

#include "base/os.hpp"

namespace ferrox {
namespace {

// Simple case folding as the system's tables give it, on each system: letters whose upper case is
// shared with another (final sigma, long s, the Kelvin sign) fold to one lower case, an astral
// letter folds too, and code points without a case (or outside Unicode) stay as they are.
TEST(Os, SimpleFoldFollowsTheUnicodeMappings) {
  struct Case {
    char32_t in, folded;
  } cases[] = {
      {U'\u00C9', U'\u00E9'},        // É
      {U'\u00E9', U'\u00E9'},        // é
      {U'\u03C2', U'\u03C3'},        // final sigma
      {U'\u03A3', U'\u03C3'},        // capital sigma
      {U'\u017F', U's'},             // long s
      {U'\u212A', U'k'},             // Kelvin sign
      {U'\U00010400', U'\U00010428'},  // Deseret long I
      {U'\u4E2D', U'\u4E2D'},        // no case
      {char32_t{0x110000}, char32_t{0x110000}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<uint32_t>(os::SimpleFold(c.in)), static_cast<uint32_t>(c.folded))
        << std::hex << static_cast<uint32_t>(c.in);
  }
}

}  // namespace
}  // namespace ferrox
