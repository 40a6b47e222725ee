/*
 * Checks how domain names are split and how DomainTrie stores, finds, lists and optimises
 * patterns. Each pattern usually carries its own number, so a lookup shows not only that something
 * matched but which pattern won. Find wraps Search for these checks, and insertions are asserted
 * through the Error they return, which tests true on failure.
 */
#include "component/trie/domain.hpp"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

namespace ferrox::component::trie {
namespace {

// Returning an optional keeps "not found" apart from a stored 0, which ForeachAndOptimize uses as
// the value of its first pattern.
std::optional<int> Find(const DomainTrie<int>& trie, std::string_view name) {
  const Node<int>* n = trie.Search(name);
  if (!n) return std::nullopt;
  return n->Data();
}

TEST(ValidAndSplitDomain, Cases) {
  struct Case {
    std::string_view in;
    bool valid;
    std::vector<std::string> labels;
  };
  // A leading dot is valid and yields an empty first label, but an empty label in the middle or at
  // the end is not. Spaces at either end are refused, including the non-ASCII ones U+00A0 and
  // U+3000, and case folding reaches beyond ASCII.
  const Case cases[] = {
      {"example.com", true, {"example", "com"}},
      {"Example.COM", true, {"example", "com"}},
      {".example.com", true, {"", "example", "com"}},
      {"com", true, {"com"}},
      {"", false, {}},
      {"example.com.", false, {}},
      {" example.com", false, {}},
      {"example.com\t", false, {}},
      {"example.com\u00a0", false, {}},
      {"\u3000example.com", false, {}},
      {"example..com", false, {}},
      {"ÄBC.example.com", true, {"äbc", "example", "com"}},
  };
  for (const Case& c : cases) {
    auto [labels, ok] = ValidAndSplitDomain(c.in);
    EXPECT_EQ(ok, c.valid) << c.in;
    if (c.valid) {
      EXPECT_EQ(labels, c.labels) << c.in;
    }
  }
}

TEST(DomainTrie, WildcardForms) {
  DomainTrie<int> trie;
  // Both patterns cover "a.example.com", and the single-label "*" wins with 1. Two labels are too
  // many for it, so "a.b.example.com" falls to the dot form with 2.
  ASSERT_FALSE(trie.Insert("*.example.com", 1));
  ASSERT_FALSE(trie.Insert(".example.com", 2));
  EXPECT_EQ(Find(trie, "a.example.com"), 1);
  EXPECT_EQ(Find(trie, "a.b.example.com"), 2);
  EXPECT_EQ(Find(trie, "example.com"), std::nullopt);

  DomainTrie<int> plus;
  ASSERT_FALSE(plus.Insert("+.example.com", 3));
  EXPECT_EQ(Find(plus, "example.com"), 3);
  EXPECT_EQ(Find(plus, "a.b.example.com"), 3);
  EXPECT_EQ(Find(plus, "example.org"), std::nullopt);
}

TEST(DomainTrie, ExactBeatsWildcardAndFallsBack) {
  DomainTrie<int> trie;
  ASSERT_FALSE(trie.Insert("a.example.com", 1));
  ASSERT_FALSE(trie.Insert("*.example.com", 2));
  // This creates "b" as an inner node without a value of its own. "b.example.com" must therefore
  // still be answered by "*.example.com" with 2.
  ASSERT_FALSE(trie.Insert("c.b.example.com", 3));
  ASSERT_FALSE(trie.Insert("*.*.example.com", 4));
  EXPECT_EQ(Find(trie, "a.example.com"), 1);
  EXPECT_EQ(Find(trie, "b.example.com"), 2);
  EXPECT_EQ(Find(trie, "c.b.example.com"), 3);
  // The exact path through "b" dead-ends at "d"; the "*" of the level above takes over.
  EXPECT_EQ(Find(trie, "d.b.example.com"), 4);
  // Storing a pattern again overwrites its value.
  ASSERT_FALSE(trie.Insert("a.example.com", 5));
  EXPECT_EQ(Find(trie, "a.example.com"), 5);
}

TEST(DomainTrie, SearchNormalisesAndRejects) {
  DomainTrie<int> trie;
  ASSERT_FALSE(trie.Insert("example.com", 1));
  ASSERT_FALSE(trie.Insert("Bücher.example", 2));
  EXPECT_EQ(Find(trie, "Example.COM"), 1);
  EXPECT_EQ(Find(trie, "BÜCHER.example"), 2);
  // ASCII names of ordinary length are split on the stack, others the long way: the same rules.
  for (std::string_view bad : {"example.com.", " example.com", ".example.com", "", "example..com", "bücher.example.",
                               "\tbücher.example", ".bücher.example", "bücher..example", "bücher.example\u00a0"}) {
    // ".example.com" is refused here although Insert takes that form: a leading dot has a meaning
    // in patterns, not in a name being looked up.
    EXPECT_EQ(Find(trie, bad), std::nullopt) << bad;
  }
  ASSERT_FALSE(trie.Insert(".deep.example", 3));
  std::string deep;
  // Seventy one-letter labels give 140 characters before the suffix is added, well past an
  // ordinary name. The text ends in a dot, so adding ".deep.example" below produces an empty
  // label.
  for (int i = 0; i < 70; ++i) deep += "A.";
  EXPECT_EQ(Find(trie, deep + "deep.example"), 3);
  EXPECT_EQ(Find(trie, deep + "deep.example "), std::nullopt);
  EXPECT_EQ(Find(trie, deep + ".deep.example"), std::nullopt);
}

TEST(DomainTrie, InsertValidation) {
  DomainTrie<NoValue> trie;
  EXPECT_TRUE(trie.IsEmpty());
  Error err = trie.Insert("example..com");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "invalid domain");
  EXPECT_TRUE(err.Is(ErrInvalidDomain()));
  // A refused pattern must leave nothing behind, so the trie still counts as empty.
  EXPECT_TRUE(trie.IsEmpty());
  EXPECT_FALSE(trie.Insert(".example.com"));
  EXPECT_FALSE(trie.IsEmpty());
}

TEST(DomainTrie, ForeachAndOptimize) {
  DomainTrie<int> trie;
  const std::vector<std::string> patterns = {"example.com", "+.example.org", "*.a.example.net", ".b.example.net",
                                             "c.d.example.com"};
  for (size_t i = 0; i < patterns.size(); ++i) ASSERT_FALSE(trie.Insert(patterns[i], static_cast<int>(i)));
  std::set<std::string> seen;
  trie.Foreach([&](std::string_view p) {
    seen.emplace(p);
    return true;
  });
  // Five patterns come back as six. "+.example.org" is listed both as the bare name and with its
  // prefix, and ".b.example.net" is spelled with "+." but without a bare entry beside it.
  EXPECT_EQ(seen, (std::set<std::string>{"example.com", "example.org", "+.example.org", "*.a.example.net",
                                         "+.b.example.net", "c.d.example.com"}));
  int visits = 0;
  // Returning false ends the walk: the second call returns 2 < 2, so no third visit follows.
  trie.Foreach([&](std::string_view) { return ++visits < 2; });
  EXPECT_EQ(visits, 2);

  // Optimize may not change any answer. The lookups below repeat each stored form, and the last
  // one checks that the dot form still leaves out its bare name.
  trie.Optimize();
  EXPECT_EQ(Find(trie, "example.com"), 0);
  EXPECT_EQ(Find(trie, "x.y.example.org"), 1);
  EXPECT_EQ(Find(trie, "x.a.example.net"), 2);
  EXPECT_EQ(Find(trie, "x.y.b.example.net"), 3);
  EXPECT_EQ(Find(trie, "c.d.example.com"), 4);
  EXPECT_EQ(Find(trie, "b.example.net"), std::nullopt);
}

}  // namespace
}  // namespace ferrox::component::trie
