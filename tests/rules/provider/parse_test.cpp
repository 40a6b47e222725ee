// Rule-set strategies filled from YAML, text, inline lists and the binary form.
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "component/trie/domain.hpp"
#include "log/log.hpp"
#include "rules/parser.hpp"
#include "rules/provider/parse.hpp"
#include "rules/provider/strategy.hpp"
#include "support/co_run.hpp"
#include "support/log_capture.hpp"
#include "vrz_writer.hpp"

namespace ferrox::rules::provider {
namespace {

using common::net::IPAddr;
using constant::Metadata;
namespace vrz = ferrox::testing::vrz;
using ferrox::testing::LogCapture;

// Loads rule sets from text, YAML, inline lists and the zstd-compressed binary form into domain,
// address and classical strategies, then probes them with hosts and addresses. RulesParse fills a
// strategy from a byte view, and the match helpers run its coroutine to the end on a small
// Metadata. Counts and matches are checked separately because they can differ: duplicates count
// again, and a binary file brings its own count. Entries a strategy refuses do not fail the load,
// so those tests read the captured log as well.
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Takes the metadata by value, so a caller can change one field and match the same object again.
bool Matches(const RuleStrategy& s, Metadata m, const constant::RuleMatchHelper& helper = {}) {
  ferrox::testing::CoRunner run;
  return run.Run(s.Match(m, helper));
}

bool HostMatches(const RuleStrategy& s, const std::string& host) {
  Metadata m;
  m.Host = host;
  return Matches(s, m);
}

// The text must be a valid address, because the parse result is unwrapped directly.
bool IpMatches(const RuleStrategy& s, const std::string& ip) {
  Metadata m;
  m.DstIP = IPAddr::Parse(ip).value();
  return Matches(s, m);
}

TEST(RuleTextFormatTest, SkipsCommentsAndBlankLinesAndTrims) {
  DomainStrategy s;
  // Mixes CRLF and LF endings and leaves the last line open; three entries remain. An Error is
  // true when it holds a failure, so ASSERT_FALSE below means the load succeeded.
  const std::string body = "# comment\r\n// another\r\n\r\n  example.com \r\n\n+.google.com\nlast.org";
  ASSERT_FALSE(RulesParse(Bytes(body), s, RuleFormat::kTextRule));
  EXPECT_EQ(s.Count(), 3);
  EXPECT_TRUE(HostMatches(s, "example.com"));
  EXPECT_TRUE(HostMatches(s, "mail.google.com"));
  EXPECT_TRUE(HostMatches(s, "google.com"));
  EXPECT_TRUE(HostMatches(s, "last.org"));
  EXPECT_FALSE(HostMatches(s, "comment"));
  EXPECT_FALSE(HostMatches(s, "x.example.com"));
}

// Pins how a missing header is handled: a body of items that ends in a line feed loads as zero
// rules, while the same body without it fails. An empty body loads as zero rules too.
TEST(RuleYamlFormatTest, HeaderDetectionAndItems) {
  struct Case {
    const char* name;
    std::string body;
    int count;  // -1: the load fails with the payload error
    std::vector<std::string> hosts;
  };
  const Case cases[] = {
      {"comments and other keys before the header",
       "# top\nname: x\nversion: 2\npayload:\n  - 'a.com'\n  - b.com # trailing\n  # inner comment\n  - \"c.com\"\n", 3,
       {"a.com", "b.com", "c.com"}},
      {"rules as the header", "rules:\n  - a.com\n  - b.com\n", 2, {"a.com", "b.com"}},
      {"last item without a line feed", "payload:\n  - a.com\n  - b.com", 2, {"a.com", "b.com"}},
      {"items without a header, final line feed", "  - a.com\n  - b.com\n", 0, {}},
      {"items without a header, no final line feed", "  - a.com\n  - b.com", -1, {}},
      {"empty body", "", 0, {}},
      {"undecodable and empty items are skipped", "payload:\n  - [x, y]\n  - ''\n  - a.com\n", 1, {"a.com"}},
      {"a flow list on one line is not read", "payload: [a.com, b.com]\n", 0, {}},
  };
  for (const auto& c : cases) {
    // A fresh strategy for each case keeps the counts from adding up across the table.
    DomainStrategy s;
    Error err = RulesParse(Bytes(c.body), s, RuleFormat::kYamlRule);
    if (c.count < 0) {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.Message(), "file must have a `payload` field") << c.name;
      continue;
    }
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_EQ(s.Count(), c.count) << c.name;
    for (const auto& h : c.hosts) EXPECT_TRUE(HostMatches(s, h)) << c.name << " " << h;
  }
}

TEST(RuleStrategyTest, RefusedEntriesAreLoggedAndSkipped) {
  // Must exist before the loads, or the refusals would be logged without being captured.
  LogCapture logs;
  DomainStrategy domains;
  ASSERT_FALSE(RulesParse(Bytes("a.com\nx/y.com\na.com\nbad..name\n"), domains, RuleFormat::kTextRule));
  EXPECT_EQ(domains.Count(), 2);  // accepted twice, counted twice

  IpCidrStrategy ips;
  // An address without a prefix length is refused rather than read as a single host, so only two
  // of the four lines count.
  ASSERT_FALSE(RulesParse(Bytes("10.0.0.0/8\n10.0.0.1\nnot-an-ip\n2001:db8::/32\n"), ips, RuleFormat::kTextRule));
  EXPECT_EQ(ips.Count(), 2);
  EXPECT_TRUE(IpMatches(ips, "10.2.3.4"));
  EXPECT_TRUE(IpMatches(ips, "2001:db8::1"));
  EXPECT_FALSE(IpMatches(ips, "11.0.0.1"));

  const std::string text = logs.Text();
  EXPECT_NE(text.find("invalid domain:[x/y.com]"), std::string::npos) << text;
  EXPECT_NE(text.find("invalid domain:[bad..name]"), std::string::npos) << text;
  EXPECT_NE(text.find("invalid Ipcidr:[10.0.0.1]"), std::string::npos) << text;
  EXPECT_NE(text.find("invalid Ipcidr:[not-an-ip]"), std::string::npos) << text;
}

// The domain strategy builds its set without a trie: it must list the same patterns a trie would,
// so both sets answer every probe alike.
TEST(RuleStrategyTest, DomainSetMatchesWhatATrieBuilds) {
  // Two patterns come back in another letter case, so that both sets have to fold case and cope
  // with duplicates.
  const std::vector<std::string> lines = {"+.Wild.example.com", ".dot.example.org", "*.star.example.net",
                                          "Plain.example.io", "a.*.mid.example", "plain.example.io",
                                          "+.wild.example.com", "top"};
  DomainStrategy domains;
  component::trie::DomainTrie<> trie;
  for (const std::string& line : lines) {
    domains.Insert(line);
    ASSERT_FALSE(trie.Insert(line)) << line;
  }
  // Ends the filling phase; the set is queried only after this call.
  domains.FinishInsert();
  // Counts accepted lines, not distinct patterns: 8 here, although only 6 differ once case is
  // ignored.
  EXPECT_EQ(domains.Count(), static_cast<int>(lines.size()));
  const auto set = trie.NewDomainSet();
  ASSERT_TRUE(set);
  for (const std::string base : {"wild.example.com", "dot.example.org", "star.example.net", "plain.example.io",
                                 "mid.example", "top", "example.com", "other.test"}) {
    // Each base is probed as itself, one and two labels deeper, with an upper-case label, and with
    // a "q" glued to the front. The last one catches suffix matching that ignores the dot between
    // labels: "qtop" is not below "top".
    for (const std::string& probe : {base, "x." + base, "x.y." + base, "A.x." + base, "q" + base}) {
      EXPECT_EQ(domains.MatchDomain(probe), set->Has(probe)) << probe;
    }
  }
  // Comparing the sets would not notice an error they share, so fixed answers follow: "+." covers
  // the name itself and everything below it, a leading "." only the names below.
  EXPECT_TRUE(domains.MatchDomain("WILD.example.com"));
  EXPECT_TRUE(domains.MatchDomain("a.b.wild.example.com"));
  EXPECT_FALSE(domains.MatchDomain("dot.example.org"));
  EXPECT_TRUE(domains.MatchDomain("x.dot.example.org"));
  // Filled once: entries after FinishInsert are refused.
  LogCapture logs;
  domains.Insert("late.example");
  EXPECT_FALSE(domains.MatchDomain("late.example"));
  EXPECT_NE(logs.Text().find("invalid domain:[late.example]"), std::string::npos);
}

TEST(RuleStrategyTest, IpcidrAsksForResolutionEvenWithAnAddress) {
  IpCidrStrategy s;
  RulesParseInline({"10.0.0.0/8"}, s);
  int resolved = 0;
  // The first callback resolves the host and the second looks up the process. The second is null
  // because an address match has no need of it.
  constant::RuleMatchHelper helper{[&]() -> Task<void> {
                                     ++resolved;
                                     co_return;
                                   },
                                   nullptr};
  Metadata m;
  // The address is set beforehand, so a strategy that resolved only when the address is missing
  // would leave the counter at 0.
  m.DstIP = IPAddr::V4(10, 1, 1, 1);
  EXPECT_TRUE(Matches(s, m, helper));
  EXPECT_EQ(resolved, 1);
}

TEST(RuleStrategyTest, ClassicalRefusesProviderKeywordsAndKeepsParameters) {
  LogCapture logs;
  ClassicalStrategy s(ParseRule);
  ASSERT_FALSE(RulesParse(Bytes("payload:\n  - MATCH\n  - RULE-SET,other\n  - DOMAIN-SUFFIX,example.com\n"
                                "  - IP-CIDR,10.0.0.0/8,no-resolve\n  - FOO,bar\n"),
                          s, RuleFormat::kYamlRule));
  // Only the DOMAIN-SUFFIX and IP-CIDR lines are kept. MATCH, RULE-SET and the unknown FOO are
  // each dropped, and the load still succeeds.
  EXPECT_EQ(s.Count(), 2);
  EXPECT_NE(logs.Text().find("parse classical rule [MATCH] error: unsupported rule type on classical rule-set: MATCH"),
            std::string::npos)
      << logs.Text();
  EXPECT_NE(logs.Text().find("unsupported rule type on classical rule-set: RULE-SET"), std::string::npos);

  EXPECT_TRUE(HostMatches(s, "www.example.com"));
  // no-resolve is kept: the IP line never asks for resolution.
  bool resolved = false;
  constant::RuleMatchHelper helper{[&]() -> Task<void> {
                                     resolved = true;
                                     co_return;
                                   },
                                   nullptr};
  Metadata m;
  // This host misses the suffix rule, so the match goes on to the IP rule with no address set,
  // which is where a resolver would be asked for.
  m.Host = "other.org";
  EXPECT_FALSE(Matches(s, m, helper));
  EXPECT_FALSE(resolved);
  m.DstIP = IPAddr::V4(10, 9, 9, 9);
  EXPECT_TRUE(Matches(s, m, helper));
}

TEST(RuleStrategyTest, InlineLinesAreNotTrimmed) {
  DomainStrategy s;
  // The empty string and " b.com" with its leading space are both refused, so one of three lines
  // counts. The text format would have trimmed the space.
  RulesParseInline({"a.com", "", " b.com"}, s);
  EXPECT_EQ(s.Count(), 1);
  EXPECT_TRUE(HostMatches(s, "a.com"));
}

// ---- the binary form ----

std::string DomainFile(int64_t count, std::string_view extra = {}) {
  // The count is written into the header as given and need not equal the three patterns inserted
  // here. The extra bytes go between the header and the payload.
  component::trie::DomainTrie<> trie;
  for (const char* d : {"example.com", "+.google.com", "*.cdn.net"}) EXPECT_FALSE(trie.Insert(d));
  auto set = trie.NewDomainSet();
  return vrz::Zstd(vrz::Raw(0, count, vrz::DomainSetPayload(*set), extra));
}

std::string IpFile(int64_t count) {
  component::cidr::IpCidrSet set;
  for (const char* p : {"10.0.0.0/8", "1.2.3.0/24", "2001:db8::/32"}) EXPECT_FALSE(set.AddIpCidrForString(p));
  EXPECT_FALSE(set.Merge());
  // Behaviour byte 1 marks an address set, as 0 marks a domain set in DomainFile.
  return vrz::Zstd(vrz::Raw(1, count, vrz::IpSetPayload(set)));
}

TEST(RuleVrzFormatTest, LoadsDomainAndIpSets) {
  DomainStrategy domains;
  // The header claims 77 for three patterns, and five extra bytes precede the payload. A reader
  // that did not skip them would take the character "1" for the version byte.
  const std::string file = DomainFile(77, "12345");
  ASSERT_FALSE(RulesParse(Bytes(file), domains, RuleFormat::kVrzRule));
  EXPECT_EQ(domains.Count(), 77);  // the header's count, whatever the payload holds
  EXPECT_TRUE(HostMatches(domains, "example.com"));
  EXPECT_TRUE(HostMatches(domains, "google.com"));
  EXPECT_TRUE(HostMatches(domains, "a.cdn.net"));
  EXPECT_FALSE(HostMatches(domains, "cdn.net"));

  IpCidrStrategy ips;
  const std::string ipfile = IpFile(3);
  ASSERT_FALSE(RulesParse(Bytes(ipfile), ips, RuleFormat::kVrzRule));
  EXPECT_EQ(ips.Count(), 3);
  EXPECT_TRUE(IpMatches(ips, "1.2.3.4"));
  EXPECT_TRUE(IpMatches(ips, "10.255.0.1"));
  EXPECT_TRUE(IpMatches(ips, "2001:db8::5"));
  EXPECT_FALSE(IpMatches(ips, "1.2.4.1"));
  EXPECT_FALSE(IpMatches(ips, "::ffff:1.2.3.4"));
}

TEST(RuleVrzFormatTest, RefusesBadFiles) {
  // The cases below patch this uncompressed file by offset: magic at 0 to 3, behaviour at 4, count
  // at 5 to 12, extra length at 13 to 20, and the payload from 21 on because there is no extra
  // block. A change to the header layout moves all of these.
  const std::string good = vrz::Raw(0, 1, vrz::DomainSetPayload(*component::trie::DomainSet::FromPatterns({"a.com"})));
  std::string bad_magic = good;
  bad_magic[3] = 2;
  // A valid version byte followed by eight zero bytes, so the first array of the domain set
  // declares a length of 0.
  std::string zero_length = vrz::Raw(0, 1, std::string("\1", 1) + std::string(8, '\0'));
  std::string bad_version = good;
  // With no extra block, byte 21 is the payload's version.
  bad_version[21] = 2;
  std::string negative_extra = good;
  // Eight 0xff bytes read as a signed 64-bit number give -1.
  for (int i = 13; i < 21; ++i) negative_extra[i] = '\xff';
  const std::string compressed = vrz::Zstd(good);

  struct Case {
    const char* name;
    std::string file;
    RuleBehavior behavior;
    std::string error;  // "" : any error
  };
  // The last case declares 0x03e8, or 1000, words and then supplies none, so reading stops exactly
  // between values and reports "EOF". A stream cut inside a value reports "unexpected EOF"
  // instead. The classical case uses a well-formed file, so its error comes from the behaviour
  // alone.
  const Case cases[] = {
      {"behaviour byte of the other kind", IpFile(1), RuleBehavior::kDomain, "invalid behavior"},
      {"classical has no binary form", compressed, RuleBehavior::kClassical, "invalid format"},
      {"magic", vrz::Zstd(bad_magic), RuleBehavior::kDomain, "invalid VrzMagic bytes"},
      {"zero length", vrz::Zstd(zero_length), RuleBehavior::kDomain, "length is invalid"},
      {"set version", vrz::Zstd(bad_version), RuleBehavior::kDomain, "version is invalid"},
      {"negative extra length", vrz::Zstd(negative_extra), RuleBehavior::kDomain, "length is invalid"},
      {"not zstd", "plain text, not compressed", RuleBehavior::kDomain, ""},
      {"empty", "", RuleBehavior::kDomain, "unexpected EOF"},
      {"truncated stream", compressed.substr(0, compressed.size() - 6), RuleBehavior::kDomain, ""},
      {"stream ending inside the payload", vrz::Zstd(good.substr(0, good.size() - 3)), RuleBehavior::kDomain,
       "unexpected EOF"},
      {"count the data cannot satisfy", vrz::Zstd(vrz::Raw(0, 1, std::string("\1\0\0\0\0\0\0\x03\xe8", 9))),
       RuleBehavior::kDomain, "EOF"},
  };
  for (const auto& c : cases) {
    auto s = NewStrategy(c.behavior, ParseRule);
    Error err = RulesParse(Bytes(c.file), *s, RuleFormat::kVrzRule);
    ASSERT_TRUE(err) << c.name;
    if (!c.error.empty()) EXPECT_EQ(err.Message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace ferrox::rules::provider
