/*
 * Checks the DomainSet that DomainTrie::NewDomainSet builds, and its binary form. Patterns go into
 * a trie through Build, and the resulting set is compared with hand-written answers or, on random
 * patterns, with the trie itself. The binary tests serialise a set with Encode and hand the bytes
 * to ReadDomainSetBin through Read, so Encode has to keep the same layout as that reader. Damaged
 * input must end in a named error, or in a set that can still be queried.
 */
#include "component/trie/domain_set.hpp"

#include <gtest/gtest.h>

#include <random>

#include "component/trie/domain.hpp"

namespace ferrox::component::trie {
namespace {

// Insert returns an Error that tests true on failure, hence EXPECT_FALSE. The result is null when
// no pattern was stored, so callers dereference it only after passing at least one valid pattern.
std::unique_ptr<DomainSet> Build(std::initializer_list<std::string_view> patterns) {
  DomainTrie<> trie;
  for (std::string_view p : patterns) EXPECT_FALSE(trie.Insert(p)) << p;
  return trie.NewDomainSet();
}

struct Probe {
  std::string_view name;
  bool want;
};

void ExpectHas(const DomainSet& set, std::initializer_list<Probe> probes) {
  for (const Probe& p : probes) EXPECT_EQ(set.Has(p.name), p.want) << p.name;
}

TEST(DomainSet, WildcardForms) {
  // "+." covers the bare name and names at every depth below it, while "*." stands for exactly one
  // label: "x.example.org" matches, "example.org" and "x.y.example.org" do not.
  auto set = Build({"+.example.com", "*.example.org"});
  ASSERT_TRUE(set);
  // "xexample.com" ends with the same characters as a stored name but must fail, because matches
  // have to stop at label boundaries. Upper case in the queried name is folded.
  ExpectHas(*set, {{"example.com", true},
                   {"x.example.com", true},
                   {"x.y.example.com", true},
                   {"X.Example.COM", true},
                   {"x.example.org", true},
                   {"example.org", false},
                   {"x.y.example.org", false},
                   {"xexample.com", false},
                   {"example.net", false},
                   {"", false}});
  EXPECT_TRUE(set->MatchDomain("x.example.org"));

  auto star = Build({"*.example.com"});
  ExpectHas(*star, {{"a.example.com", true}, {"a.b.example.com", false}, {"example.com", false}});

  // A leading dot needs at least one label in front and accepts more, so unlike "+." it leaves out
  // "example.com" itself. "xact.net" checks that an exact name is not matched by its tail.
  auto dot = Build({".example.com", "exact.net"});
  ExpectHas(*dot, {{"a.example.com", true},
                   {"a.b.example.com", true},
                   {"example.com", false},
                   {"exact.net", true},
                   {"a.exact.net", false},
                   {"xact.net", false}});
}

TEST(DomainSet, BacktracksToMostRecentWildcard) {
  // Names are matched from the last label backwards. "b.x.example.com" fails because "x" can only
  // be taken by "*", and below that "*" only "a" is stored. "x.b.example.net" fails likewise: "b"
  // has only "a" below it, and "*" covers one label, not two.
  auto set = Build({"a.*.example.com", "b.c.example.com", "*.example.net", "a.b.example.net"});
  ExpectHas(*set, {{"a.x.example.com", true},
                   // The exact "c" path fails at "a"; the "*" passed before it takes "c".
                   {"a.c.example.com", true},
                   {"b.c.example.com", true},
                   {"b.x.example.com", false},
                   {"a.example.net", true},
                   {"a.b.example.net", true},
                   {"x.b.example.net", false}});
}

TEST(DomainSet, NameEndingOnInnerNodeRetriesWildcard) {
  // "static" exists here only as a step towards "cdn", so a lookup ending on it finds no stored
  // pattern and has to go back to the "*" beside it. That "*" has nothing below it, which is why
  // "x.static.example.com" still fails.
  auto set = Build({"*.example.com", "cdn.static.example.com"});
  ExpectHas(*set, {{"static.example.com", true},
                   {"cdn.static.example.com", true},
                   {"x.static.example.com", false},
                   {"example.com", false}});
}

// The set must answer exactly as the trie it was built from, whatever the mix of forms.
TEST(DomainSet, AgreesWithTrieOnRandomPatterns) {
  // So few labels make patterns and probes collide often, and "ab" shares its letters with "a" and
  // "b". The fixed seed repeats the same patterns on each run.
  static constexpr std::string_view kLabels[] = {"a", "b", "ab", "c"};
  std::mt19937 rng(12345);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto name = [&](size_t labels, bool wildcards) {
    std::string out;
    for (size_t k = 0; k < labels; ++k) {
      if (!out.empty()) out += '.';
      // The draw for "*" happens only when wildcards are allowed, and then replaces about one
      // label in four.
      out += wildcards && pick(4) == 0 ? std::string_view("*") : kLabels[pick(std::size(kLabels))];
    }
    return out;
  };
  for (int round = 0; round < 300; ++round) {
    DomainTrie<> trie;
    const size_t count = 1 + pick(8);
    for (size_t k = 0; k < count; ++k) {
      std::string pattern = name(1 + pick(4), true);
      // The empty prefix is listed twice, so about half of the patterns get none, a quarter "+."
      // and a quarter ".".
      static constexpr std::string_view kPrefixes[] = {"", "", "+.", "."};
      pattern.insert(0, kPrefixes[pick(std::size(kPrefixes))]);
      ASSERT_FALSE(trie.Insert(pattern)) << pattern;
    }
    auto set = trie.NewDomainSet();
    ASSERT_TRUE(set);
    for (int probe = 0; probe < 60; ++probe) {
      // Probes have up to five labels against at most four in a pattern's body, so names deeper
      // than the stored patterns are tried too.
      const std::string n = name(1 + pick(5), false);
      ASSERT_EQ(set->Has(n), trie.Search(n) != nullptr) << n << " in " << ::testing::PrintToString(CollectPatterns(trie));
    }
  }
}

TEST(DomainSet, EmptyTrieGivesNoSet) {
  DomainTrie<> trie;
  EXPECT_EQ(trie.NewDomainSet(), nullptr);
  EXPECT_FALSE(DomainSet().Has("example.com"));
}

// The binary form of a set, as rule-set files carry it.
std::string Encode(const DomainSet& set, uint8_t version = 1) {
  // One version byte comes first, then three sections: leaves, label bitmap and labels. Each is a
  // count followed by its items, which are 64-bit words for the first two and single bytes for the
  // labels.
  std::string out(1, static_cast<char>(version));
  auto put64 = [&](uint64_t v) {
    // Most significant byte first: 0x0102 is written as six zero bytes, then 01 and 02.
    for (int i = 7; i >= 0; --i) out += static_cast<char>(v >> (8 * i));
  };
  put64(set.Leaves().size());
  for (uint64_t w : set.Leaves()) put64(w);
  put64(set.LabelBitmap().size());
  for (uint64_t w : set.LabelBitmap()) put64(w);
  put64(set.Labels().size());
  out.append(set.Labels().begin(), set.Labels().end());
  return out;
}

Result<std::unique_ptr<DomainSet>> Read(std::string_view bytes) {
  return ReadDomainSetBin(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

TEST(DomainSetBin, RoundTrip) {
  auto set = Build({"+.example.com", "*.example.org", "exact.net"});
  auto read = Read(Encode(*set));
  ASSERT_TRUE(read) << read.error().Message();
  for (std::string_view name : {"example.com", "a.example.com", "a.example.org", "example.org", "exact.net",
                                "a.exact.net"}) {
    EXPECT_EQ((*read)->Has(name), set->Has(name)) << name;
  }
}

TEST(DomainSetBin, Errors) {
  auto set = Build({"+.example.com", "*.example.org"});
  const std::string good = Encode(*set);
  // Builds a version byte and a leaves count with nothing after them. The cast to unsigned keeps
  // the bit pattern of a negative count, so -5 ends in the byte 0xFB after seven 0xFF.
  auto with_count = [](int64_t count) {
    std::string s(1, '\1');
    for (int i = 7; i >= 0; --i) s += static_cast<char>(static_cast<uint64_t>(count) >> (8 * i));
    return s;
  };
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  // "EOF" is expected when the data stops exactly where an item should begin, "unexpected EOF"
  // when it stops partway. Twenty bytes are two words and a half, and four bytes of a good file
  // are the version plus three of the eight count bytes.
  const Case cases[] = {
      {"version 2", Encode(*set, 2), "version is invalid"},
      {"leaves count 0", with_count(0), "length is invalid"},
      {"negative count", with_count(-5), "length is invalid"},
      {"count beyond any rule set", with_count(int64_t{1} << 40), "length is invalid"},
      // A large but acceptable count with nothing behind it must not allocate it up front.
      {"count without data", with_count(int64_t{1} << 25), "EOF"},
      {"count with a few words", with_count(int64_t{1} << 25) + std::string(20, '\0'), "unexpected EOF"},
      {"empty input", "", "EOF"},
      {"cut inside the labels", good.substr(0, good.size() - 2), "unexpected EOF"},
      {"cut before the labels", good.substr(0, good.size() - set->Labels().size()), "EOF"},
      {"cut inside a count", good.substr(0, 4), "unexpected EOF"},
  };
  for (const Case& c : cases) {
    auto r = Read(c.input);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
}

TEST(DomainSetBin, MalformedArraysNeverReadOutOfBounds) {
  // A bitmap whose nodes point back at themselves and label bytes that run out early.
  std::string bytes(1, '\1');
  auto put64 = [&](uint64_t v) {
    for (int i = 7; i >= 0; --i) bytes += static_cast<char>(v >> (8 * i));
  };
  // One leaves word with all bits set, one bitmap word and one label byte. The counts agree with
  // the data, so the reader accepts it and the lookups below have to cope with the contents.
  put64(1);
  put64(~uint64_t{0});
  put64(1);
  put64(0b1010);
  put64(1);
  bytes += '*';
  auto read = Read(bytes);
  ASSERT_TRUE(read) << read.error().Message();
  // The answers are dropped on purpose: with such contents no result is the right one, and each
  // lookup only has to come back.
  for (std::string_view name : {"a", "a.b", "...", "*", "+", "a.b.c.d.e.f.g"}) (*read)->Has(name);
}

}  // namespace
}  // namespace ferrox::component::trie
