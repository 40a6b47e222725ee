/*
 * Checks name lookups against a configured host table and against the system hosts file.
 * BuildHosts turns name and value texts into a trie through NewHostValue and wraps it in Hosts,
 * whose Search is then compared with a case table. The fixture points the shared hosts path at a
 * temporary file, so a test writes that file, looks names up, and TearDown puts the path and the
 * disabling switch back. File contents are cached for a time, so the rereading test moves a manual
 * clock instead of sleeping.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/clock.hpp"
#include "component/resolver/host_value.hpp"
#include "component/resolver/hosts/hosts.hpp"

namespace ferrox::component::resolver {
namespace {

using common::net::IPAddr;

// The parse result is dereferenced unchecked, so the text must be a valid address literal.
IPAddr IP(std::string_view s) { return *IPAddr::TryParse(s); }

// Failures are reported with EXPECT because the ASSERT macros return without a value and cannot be
// used in a function that returns one.
Hosts BuildHosts(const std::vector<std::pair<std::string, std::vector<std::string>>>& entries) {
  auto t = std::make_shared<HostsTrie>();
  for (const auto& [name, values] : entries) {
    auto v = NewHostValue(values);
    EXPECT_TRUE(v) << name;
    // Insert hands back an error, which tests false on success.
    EXPECT_FALSE(t->Insert(name, *v)) << name;
  }
  t->Optimize();
  return Hosts(std::move(t));
}

// With want_alias set, Search stops at the first alias: a.example.org gives b.example.org. Without
// it the chain is walked to its end: a.example.org, then b.example.org, then 192.0.2.1.
TEST(HostsTable, SearchFollowsAliasesAndEndsCycles) {
  Hosts h = BuildHosts({
      {"a.example.org", {"b.example.org"}},
      {"b.example.org", {"192.0.2.1"}},
      {"c.example.org", {"missing.example.org"}},
      {"x.example", {"y.example"}},
      {"y.example", {"x.example"}},
      {"*.loop.example", {"a.loop.example"}},  // a wildcard whose target matches itself
      {"dual.example", {"192.0.2.9", "2001:db8::9"}},
  });
  struct Case {
    const char* name;
    bool want_alias;
    // Separate from found, because a failed search can still return the last value it reached. The
    // entry c.example.org ends at missing.example.org, which has no entry, so that domain comes
    // back with found false.
    bool has_value;
    bool found;
    bool is_domain;
    std::string domain;
  };
  const Case cases[] = {
      {"a.example.org", true, true, true, true, "b.example.org"},
      {"a.example.org", false, true, true, false, ""},
      {"c.example.org", false, true, false, true, "missing.example.org"},
      {"b.example.org", true, true, false, false, ""},
      {"x.example", false, true, false, true, "x.example"},  // y -> x: already visited
      {"q.loop.example", false, true, false, true, "a.loop.example"},
      {"nowhere.example", false, false, false, false, ""},
      {"A.EXAMPLE.ORG", false, true, true, false, ""},
  };
  for (const auto& c : cases) {
    auto r = h.Search(c.name, c.want_alias);
    EXPECT_EQ(r.found, c.found) << c.name << " alias=" << c.want_alias;
    // Must stop the test on a mismatch, since the checks below read through the optional.
    ASSERT_EQ(r.value.has_value(), c.has_value) << c.name;
    if (!r.value) continue;
    EXPECT_EQ(r.value->IsDomain, c.is_domain) << c.name;
    if (c.is_domain) EXPECT_EQ(r.value->Domain, c.domain) << c.name;
  }
  auto a = h.Search("a.example.org", false);
  EXPECT_EQ(a.value->IPs, (std::vector<IPAddr>{IP("192.0.2.1")}));
  // Both families of one entry are returned together, in the order they were configured.
  EXPECT_EQ(h.Search("dual.example", false).value->IPs, (std::vector<IPAddr>{IP("192.0.2.9"), IP("2001:db8::9")}));
}

// A single text that is no address is taken as an alias, with its final dot dropped. As soon as
// there are several texts, one that does not parse as an address is an error instead.
TEST(HostsTable, ValuesFromConfiguredTexts) {
  EXPECT_EQ(NewHostValue({}).error().Message(), "value is empty");
  EXPECT_EQ(NewHostValue({"localhost"}).error().Message(), "invalid domain");
  auto alias = NewHostValue({"example.com."});
  ASSERT_TRUE(alias);
  EXPECT_TRUE(alias->IsDomain);
  EXPECT_EQ(alias->Domain, "example.com");
  // An alias holds no addresses to choose from, so asking it for one has to fail.
  EXPECT_EQ(alias->RandIP().error().Message(), "value type is error");
  auto mapped = NewHostValue({"::ffff:192.0.2.1"});
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->IPs, (std::vector<IPAddr>{IP("192.0.2.1")}));
  // Checks the stored form itself: the mapped text must have become plain IPv4, whatever the
  // comparison above treats as equal.
  EXPECT_TRUE(mapped->IPs[0].Is4());
  auto bad = NewHostValue({"192.0.2.1", "not-an-ip"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), IPAddr::Parse("not-an-ip").error().Message());
  auto two = NewHostValue({"192.0.2.1", "192.0.2.2"});
  ASSERT_TRUE(two);
  auto pick = two->RandIP();
  ASSERT_TRUE(pick);
  // The pick may be either address, so the test accepts both.
  EXPECT_TRUE(*pick == IP("192.0.2.1") || *pick == IP("192.0.2.2"));
}

class SystemHostsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes running side by side from overwriting
    // each other's file.
    path_ = std::filesystem::temp_directory_path() /
            ("ferrox_hosts_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    saved_path_ = hosts::SystemHostsPath();
    hosts::SetSystemHostsPath(path_.string());
  }
  void TearDown() override {
    hosts::SetSystemHostsPath(saved_path_);
    // One test sets this switch, and left on it would hide the file from the tests that follow.
    SystemHostsDisabled = false;
    // Removing a path that no longer exists is not an error, so a test may delete the file itself.
    std::filesystem::remove(path_);
  }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the next lookup reads it.
  void Write(const std::string& text) { std::ofstream(path_, std::ios::trunc) << text; }

  std::filesystem::path path_;
  std::string saved_path_;
};

// The text mixes tabs, a CRLF ending, a trailing comment, a bad address, an address without names
// and a last line with no newline. The usable lines must survive their neighbours.
TEST_F(SystemHostsFile, ParsesLinesNamesAndComments) {
  Write("# comment line\n"
        "192.0.2.7 a.example b.example # trailing comment\n"
        "192.0.2.8\tEXAMPLE.NET\r\n"
        "not-an-ip c.example\n"
        "192.0.2.9\n"
        "2001:db8::1 a.example\n"
        "::ffff:192.0.2.10 mapped.example");
  auto a = hosts::LookupStaticHost("a.example");
  // Addresses for one name are gathered over several lines, in file order.
  EXPECT_EQ(a.addrs, (std::vector<std::string>{"192.0.2.7", "2001:db8::1"}));
  EXPECT_EQ(a.canonical_name, "a.example.");
  auto b = hosts::LookupStaticHost("B.Example.");
  EXPECT_EQ(b.addrs, (std::vector<std::string>{"192.0.2.7"}));
  // The canonical name is the first name on the line, so b.example reports a.example with a final
  // dot. The query's case and its own final dot make no difference.
  EXPECT_EQ(b.canonical_name, "a.example.");
  EXPECT_EQ(hosts::LookupStaticHost("example.net").addrs, (std::vector<std::string>{"192.0.2.8"}));
  EXPECT_TRUE(hosts::LookupStaticHost("c.example").addrs.empty());
  // Checks the count alone, leaving open how the mapped address is written out.
  EXPECT_EQ(hosts::LookupStaticHost("mapped.example").addrs.size(), 1u);
}

TEST_F(SystemHostsFile, SearchAdmitsTheFileOnlyWhenSwitchedOn) {
  Write("192.0.2.8 EXAMPLE.NET\n");
  EXPECT_FALSE(Hosts().Search("example.net", false).found);
  // The trie is empty, so a hit can come from nowhere but the file. The second argument is what
  // admits it; the default-constructed Hosts above ignores the same file.
  const Hosts empty(std::make_shared<const HostsTrie>(), true);
  auto hit = empty.Search("example.net", false);
  ASSERT_TRUE(hit.found);
  EXPECT_EQ(hit.value->IPs, (std::vector<IPAddr>{IP("192.0.2.8")}));
  EXPECT_FALSE(empty.Search("example.net", true).found) << "the file never yields aliases";
  // The global switch wins even over a Hosts that was built to use the file.
  SystemHostsDisabled = true;
  EXPECT_FALSE(empty.Search("example.net", false).found);
}

TEST_F(SystemHostsFile, RereadsOnlyAfterFiveSecondsAndAChange) {
  ScopedManualClock clock;
  Write("192.0.2.1 one.example\n");
  EXPECT_EQ(hosts::LookupStaticHost("one.example").addrs.size(), 1u);
  Write("192.0.2.1 one.example\n192.0.2.2 two.example\n");
  // No time has passed on the manual clock, so the earlier contents still answer although the file
  // has changed.
  EXPECT_TRUE(hosts::LookupStaticHost("two.example").addrs.empty()) << "cached for 5 s";
  clock->Advance(6s);
  EXPECT_EQ(hosts::LookupStaticHost("two.example").addrs.size(), 1u);
  std::filesystem::remove(path_);
  clock->Advance(6s);
  EXPECT_TRUE(hosts::LookupStaticHost("one.example").addrs.empty()) << "a missing file is empty";
}

}  // namespace
}  // namespace ferrox::component::resolver
