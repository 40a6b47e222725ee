/*
 * Checks domain and IP matching on two levels: single pattern matchers with the hashes beside
 * them, and the router's groups built from whole lists. Pairs of type and text become Domain
 * values, go through the succinct or the mph builder, and the finished matcher is asked about
 * hosts. Where a build has to fail, the test calls the router's function itself and reads the
 * error. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "component/geodata/router/condition.hpp"
#include "component/geodata/strmatcher/mph_matcher.hpp"

namespace ferrox::component::geodata {
namespace {

using router::Domain;
using T = Domain::Type;

// The third member of each Domain stays empty, so entries differ in type and text alone.
std::vector<Domain> List(std::initializer_list<std::pair<T, std::string>> entries) {
  std::vector<Domain> out;
  for (const auto& [type, value] : entries) out.push_back(Domain{type, value, {}});
  return out;
}

// Both helpers unwrap the result at once, so they fit only lists that must build.
router::DomainMatcherPtr Succinct(const std::vector<Domain>& l) { return router::NewSuccinctMatcherGroup(l).value(); }
router::DomainMatcherPtr Mph(const std::vector<Domain>& l) { return router::NewMphMatcherGroup(l).value(); }

// Fixed numbers catch a changed hash even where building and lookup, both using it, would still
// agree with each other. The last two lines differ only in the second argument, which must alter
// the result.
TEST(StrMatcher, HashesGiveTheirReferenceValues) {
  EXPECT_EQ(strmatcher::RollingHash("abc"), 0x14F5F142u);
  EXPECT_EQ(strmatcher::MemHashFallback("abc", 0), 0x6863518D748A48CAull);
  EXPECT_EQ(strmatcher::MemHashFallback("abc", 1), 0xFFE220A4B2E6FAAAull);
}

TEST(StrMatcher, SingleMatchersAndTheirTexts) {
  struct Case {
    strmatcher::Type type;
    std::string pattern;
    std::string text;
    bool want;
    std::string form;
  };
  using strmatcher::Type;
  // Case is not folded on this level: the keyword "AMPLE" misses "example.com", and a regex
  // ignores case only when it says so with (?i).
  const Case cases[] = {
      {Type::Full, "example.com", "example.com", true, "full:example.com"},
      {Type::Full, "example.com", "a.example.com", false, "full:example.com"},
      {Type::Substr, "ample", "example.com", true, "keyword:ample"},
      {Type::Substr, "AMPLE", "example.com", false, "keyword:AMPLE"},
      {Type::Domain, "example.com", "a.example.com", true, "domain:example.com"},
      {Type::Domain, "example.com", "badexample.com", false, "domain:example.com"},
      {Type::Regex, "^ex.*\\.com$", "example.com", true, "regexp:^ex.*\\.com$"},
      {Type::Regex, "(?i)EXAMPLE", "example.com", true, "regexp:(?i)EXAMPLE"},
      {Type::Regex, "EXAMPLE", "example.com", false, "regexp:EXAMPLE"},
  };
  for (const Case& c : cases) {
    auto m = strmatcher::New(c.type, c.pattern);
    ASSERT_TRUE(m) << c.pattern;
    EXPECT_EQ((*m)->Match(c.text), c.want) << c.pattern << " " << c.text;
    EXPECT_EQ((*m)->String(), c.form);
  }
  // A pattern that does not compile is refused by New, not at the first Match.
  EXPECT_FALSE(strmatcher::New(strmatcher::Type::Regex, "(unclosed"));
}

TEST(DomainMatchers, FlavoursAnswerTheTable) {
  struct Case {
    std::vector<Domain> list;
    bool mph;  // which flavour
    std::string host;
    bool want;
  };
  const auto dom = List({{T::Domain, "example.com"}});
  const auto full = List({{T::Full, "example.com"}});
  // One keyword lies inside the other to pin down the mph answer for "bc": the host contains "b",
  // yet the expected answer is no, while "ab" and "bx" match.
  const auto kw = List({{T::Plain, "b"}, {T::Plain, "abc"}});
  const auto video = List({{T::Plain, "video"}});
  const auto re = List({{T::Regex, "^api[0-9]+\\."}});
  const Case cases[] = {
      {dom, true, "example.com", true},
      {dom, true, "a.b.example.com", true},
      {dom, true, "EXAMPLE.COM", true},
      {dom, true, "badexample.com", false},
      {dom, true, "example.com.cn", false},
      {full, true, "example.com", true},
      {full, true, "a.example.com", false},
      {kw, true, "ab", true},
      {kw, true, "bc", false},  // the walk stands inside "cba", not on the end of "b"
      {kw, true, "bx", true},
      {video, true, "CDN.VIDEO.EXAMPLE", true},
      {List({{T::Plain, "x"}}), true, "empty___", true},  // the table holds only its placeholder
      {List({{T::Plain, "x"}}), true, "empty", false},
      {re, true, "api12.example", true},
      {re, true, "www.api12.example", false},
      {dom, false, "a.b.example.com", true},
      {dom, false, "EXAMPLE.com", true},
      {dom, false, "badexample.com", false},
      {full, false, "EXAMPLE.COM", true},
      {full, false, "a.example.com", false},
      {video, false, "cdn.video.example", true},
      {video, false, "CDN.VIDEO.EXAMPLE", false},  // keywords see the host as given
      {re, false, "api7.example", true},
  };
  for (const Case& c : cases) {
    auto m = c.mph ? Mph(c.list) : Succinct(c.list);
    EXPECT_EQ(m->ApplyDomain(c.host), c.want) << (c.mph ? "mph " : "succinct ") << c.host;
  }
}

TEST(DomainMatchers, BothFlavoursAgreeOnAMixedList) {
  std::vector<Domain> list;
  for (int i = 0; i < 2000; ++i) {
    list.push_back({T::Domain, "site" + std::to_string(i) + ".example", {}});
    list.push_back({T::Full, "host" + std::to_string(i) + ".test", {}});
  }
  list.push_back({T::Plain, "tracker", {}});
  auto s = Succinct(list);
  auto m = Mph(list);
  // Hosts are numbered past the end of the list on purpose: 1995 is the last listed number reached
  // and 2002 the first unlisted one, so the flavours must agree on misses as well as hits. Fixed
  // answers are left to the table test above.
  for (int i = 0; i < 2200; i += 7) {
    for (const std::string& host :
         {"site" + std::to_string(i) + ".example", "a.site" + std::to_string(i) + ".example",
          "host" + std::to_string(i) + ".test", "a.host" + std::to_string(i) + ".test", "x.tracker.y" + std::to_string(i)}) {
      EXPECT_EQ(s->ApplyDomain(host), m->ApplyDomain(host)) << host;
    }
  }
  // Two entries for each of 2000 rounds and one keyword make 4001.
  EXPECT_EQ(s->Count(), 4001);
  EXPECT_EQ(m->Count(), 4001);
}

TEST(DomainMatchers, UnknownKindsAndBuildFailures) {
  // The value 7 is cast in to get a type neither builder knows. The succinct builder passes over
  // the entry and keeps the rest, while the mph builder refuses the whole list.
  const auto odd = List({{static_cast<T>(7), "x"}, {T::Full, "example.com"}});
  auto s = router::NewSuccinctMatcherGroup(odd);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Count(), 2);  // skipped, still counted
  EXPECT_TRUE((*s)->ApplyDomain("example.com"));
  auto m = router::NewMphMatcherGroup(odd);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "unsupported domain type 7");

  for (bool mph : {false, true}) {
    auto bad = mph ? router::NewMphMatcherGroup(List({{T::Regex, "(x"}})) : router::NewSuccinctMatcherGroup(List({{T::Regex, "(x"}}));
    EXPECT_FALSE(bad) << mph;
  }
  // The closing dot makes the text invalid, and here the succinct builder fails outright instead
  // of skipping the entry as it does with an unknown type.
  auto invalid = router::NewSuccinctMatcherGroup(List({{T::Full, "example.com."}}));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Message(), "invalid domain");
}

// An empty list matches nothing, so its negation matches everything. Count is that of the wrapped
// matcher: 0 for the empty lists and 1 for the single entry below.
TEST(DomainMatchers, NegationsOverEmptyListsMatchEverything) {
  auto neg = router::NewNotDomainMatcher(Succinct({}));
  EXPECT_TRUE(neg->ApplyDomain("anything.example"));
  EXPECT_EQ(neg->Count(), 0);
  auto neg_ip = router::NewNotIPMatcher(router::NewGeoIPMatcher({}).value());
  EXPECT_TRUE(neg_ip->Match(common::net::IPAddr::Parse("1.1.1.1").value()));
  EXPECT_EQ(neg_ip->Count(), 0);
  auto cn = router::NewNotDomainMatcher(Mph(List({{T::Domain, "example.cn"}})));
  EXPECT_FALSE(cn->ApplyDomain("www.example.cn"));
  EXPECT_TRUE(cn->ApplyDomain("www.example.com"));
  EXPECT_EQ(cn->Count(), 1);
}

TEST(GeoIPMatcher, BuildsFromPrefixesAndRefusesBadOnes) {
  const std::string mapped("\0\0\0\0\0\0\0\0\0\0\xff\xff\x01\x02\x03\x00", 16);
  auto m = router::NewGeoIPMatcher({{std::string("\x0a\0\0\0", 4), 8}, {std::string("\x0b\0\0\0", 4), 8}, {mapped, 120}});
  ASSERT_TRUE(m) << m.error().Message();
  auto ip = [](std::string_view t) { return common::net::IPAddr::Parse(t).value(); };
  EXPECT_TRUE((*m)->Match(ip("11.1.1.1")));
  EXPECT_FALSE((*m)->Match(ip("12.0.0.0")));
  EXPECT_FALSE((*m)->Match(ip("1.2.3.4")));  // a mapped entry stays IPv6
  EXPECT_TRUE((*m)->Match(ip("::ffff:1.2.3.4")));
  EXPECT_EQ((*m)->Count(), 3);

  auto five = router::NewGeoIPMatcher({{std::string("\x01\x02\x03\x04\x05"), 8}});
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().Message(), "error when loading GeoIP: invalid IP: \x01\x02\x03\x04\x05");
  // A four-byte address has 32 bits, so 33 is the smallest length that must be refused.
  auto wide = router::NewGeoIPMatcher({{std::string("\x01\x02\x03\x04"), 33}});
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().Message(), "error when loading GeoIP: not valid ipcidr range: invalid Prefix");
}

}  // namespace
}  // namespace ferrox::component::geodata
