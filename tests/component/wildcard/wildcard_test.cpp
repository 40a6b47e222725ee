/*
 * Runs the glob matcher over a table of pattern, name and expected verdict: a star takes any run
 * of bytes, dots included, or none, while a question mark takes exactly one.
 */
#include "component/wildcard/wildcard.hpp"

#include <gtest/gtest.h>

namespace ferrox::component::wildcard {
namespace {

TEST(WildcardTest, Match) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "any.thing", true},
      {"a.com", "a.com", true},
      {"*.a.com", "x.a.com", true},
      {"*.a.com", "x.y.a.com", true},
      {"*.a.com", "a.com", false},
      {"?.a.com", "x.a.com", true},
      {"?.a.com", "xy.a.com", false},
      {"a*", "a", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"*b", "abab", true},    // the star takes more bytes after a false start
      {"a?", "a", false},
      {"a**", "ab", true},
      {"?", "", false},
  };
  // A mismatch prints its pair and the loop goes on, so one run shows the other failing rows too.
  for (const Case& c : cases) EXPECT_EQ(Match(c.pattern, c.name), c.want) << c.pattern << " / " << c.name;
}

}  // namespace
}  // namespace ferrox::component::wildcard
