// Regular expressions that backtrack catastrophically stop at the match limit and count as no
// match, so a hostile rule cannot stall the I/O thread that evaluates it.
#include <gtest/gtest.h>

#include <thread>

#include "rule_support.hpp"
#include "rules/regexp.hpp"

namespace ferrox::rules {
namespace {

TEST(RegexpTest, CatastrophicBacktrackingIsNoMatch) {
  const std::string almost = std::string(40, 'a') + "!";
  for (const char* pattern : {"^(a+)+$", "^(a|a)*$", "^(a|aa)+$", "(.*a){20}$"}) {
    auto re = Regexp::CompileCaseless(pattern);
    ASSERT_TRUE(re) << re.error().Message();
    EXPECT_FALSE((*re)->MatchString(almost)) << pattern;
    // The limit is per match: the same expression still works on a subject it can decide.
    EXPECT_TRUE((*re)->MatchString(std::string(40, 'a')) || std::string(pattern) == "(.*a){20}$") << pattern;
  }
}

TEST(RegexpTest, ThroughADomainRule) {
  auto rule = testing::ParseLine("DOMAIN-REGEX,^([a-z]+)+\\.com$,P");
  ASSERT_TRUE(rule);
  constant::Metadata m;
  m.Host = std::string(60, 'x') + ".com!";
  EXPECT_FALSE(testing::MatchOnce(**rule, m).matched);
  m.Host = "example.com";
  EXPECT_TRUE(testing::MatchOnce(**rule, m).matched);
}

TEST(RegexpTest, SharedAcrossThreads) {
  auto re = Regexp::CompileCaseless("^[a-z]+\\.example\\.(com|org)$");
  ASSERT_TRUE(re);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const bool want = (i + t) % 2 == 0;
        if ((*re)->MatchString(want ? "WWW.Example.ORG" : "www.example.net") != want) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(RegexpTest, SubjectsThatAreNotUTF8StillMatch) {
  auto re = Regexp::CompileCaseless("b.c");
  ASSERT_TRUE(re);
  EXPECT_TRUE((*re)->MatchString("a\xff" "bxc"));
  EXPECT_FALSE((*re)->MatchString("a\xff" "b"));
  auto unicode = Regexp::CompileCaseless("^ПРИВЕТ");
  ASSERT_TRUE(unicode);
  EXPECT_TRUE((*unicode)->MatchString("привет.рф"));
}

}  // namespace
}  // namespace ferrox::rules
