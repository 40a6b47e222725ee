// Logic rules and sub-rules beyond single lines: sub-rule lists, provider names, and that matching
// stops early enough that unreached rules never trigger resolution or the process lookup.
#include <gtest/gtest.h>

#include "rule_support.hpp"
#include "rules/logic.hpp"

namespace ferrox::rules {
namespace {

using constant::Metadata;
using constant::RulePtr;
using testing::MatchOnce;
using testing::ParseLine;

RulePtr Must(std::string_view line, const SubRulesPtr& sub_rules = nullptr) {
  auto r = ParseLine(line, sub_rules);
  EXPECT_TRUE(r) << line << ": " << r.error().Message();
  return r ? *r : nullptr;
}

// The lists of the configuration's sub-rules section, built the way it builds them: each list's
// lines parsed with the map they belong to.
SubRulesPtr Lists(const std::vector<std::pair<std::string, std::vector<std::string>>>& lists) {
  auto map = std::make_shared<SubRuleMap>();
  for (const auto& [name, lines] : lists) {
    auto& rules = (*map)[name];
    for (const auto& line : lines) rules.push_back(Must(line, map));
  }
  return map;
}

TEST(SubRuleTest, RoutesByTheNamedList) {
  const SubRulesPtr lists = Lists({
      {"inner", {"DOMAIN-SUFFIX,b.com,InnerProxy"}},
      {"outer", {"DOMAIN,a.com,A", "SUB-RULE,(NETWORK,udp),inner", "DOMAIN-KEYWORD,zzz,Z"}},
  });
  const RulePtr rule = Must("SUB-RULE,(DST-PORT,443),outer", lists);

  struct Case {
    std::string host;
    constant::NetWork network;
    uint16_t port;
    bool matched;
    std::string adapter;
  };
  const Case cases[] = {
      {"a.com", constant::NetWork::kTCP, 443, true, "A"},
      {"a.com", constant::NetWork::kTCP, 80, false, ""},  // condition fails
      // A SUB-RULE inside the list answers with the target found in its own list.
      {"x.b.com", constant::NetWork::kUDP, 443, true, "InnerProxy"},
      // The condition matches but nothing in the list does: routing goes on after the rule.
      {"x.b.com", constant::NetWork::kTCP, 443, false, ""},
      {"c.com", constant::NetWork::kUDP, 443, false, ""},
  };
  for (const Case& c : cases) {
    Metadata m;
    m.Host = c.host;
    m.NetWork = c.network;
    m.DstPort = c.port;
    const auto got = MatchOnce(*rule, m);
    EXPECT_EQ(got.matched, c.matched) << c.host;
    if (c.matched) {
      EXPECT_EQ(got.adapter, c.adapter) << c.host;
    }
  }
  EXPECT_EQ(rule->Adapter(), "outer");
}

TEST(SubRuleTest, MissingListMatchesNothing) {
  const RulePtr rule = Must("SUB-RULE,(DST-PORT,443),nowhere", Lists({}));
  Metadata m;
  m.DstPort = 443;
  EXPECT_FALSE(MatchOnce(*rule, m).matched);
}

TEST(LogicTest, ProviderNamesInOrder) {
  EXPECT_EQ(Must("OR,((RULE-SET,p1),(DOMAIN,a.com),(RULE-SET,p2)),P")->ProviderNames(),
            (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(Must("NOT,((AND,((RULE-SET,p3),(RULE-SET,p4)))),P")->ProviderNames(),
            (std::vector<std::string>{"p3", "p4"}));
  // SUB-RULE names only its condition's providers, not those of the list.
  const SubRulesPtr lists = Lists({{"l", {"RULE-SET,hidden,X"}}});
  EXPECT_EQ(Must("SUB-RULE,(RULE-SET,cond),l", lists)->ProviderNames(), (std::vector<std::string>{"cond"}));
  EXPECT_TRUE(Must("AND,((DOMAIN,a.com)),P")->ProviderNames().empty());
}

TEST(LogicTest, ParenthesesInsideANestedRegexMustBalance) {
  EXPECT_TRUE(ParseLine("AND,((DOMAIN-REGEX,^(www|api)\\.a\\.com$),(NETWORK,tcp)),P"));
  auto broken = ParseLine("AND,((DOMAIN-REGEX,^a\\)b$),(NETWORK,tcp)),P");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "missing '('");
}

// Counts how often the lazy callbacks are asked for.
struct CountingHelper {
  int resolves = 0;
  int lookups = 0;
  constant::RuleMatchHelper helper{
      [this]() -> Task<void> {
        ++resolves;
        co_return;
      },
      [this]() -> Task<void> {
        ++lookups;
        co_return;
      },
  };
};

TEST(LogicTest, UnreachedRulesNeverAskForTheProcess) {
  struct Case {
    std::string line;
    bool matched;
    int lookups;
  };
  const Case cases[] = {
      {"AND,((DOMAIN,b.com),(PROCESS-NAME,curl)),P", false, 0},
      {"AND,((DOMAIN,a.com),(PROCESS-NAME,curl)),P", true, 1},
      {"OR,((DOMAIN,a.com),(PROCESS-NAME,curl)),P", true, 0},
      {"OR,((DOMAIN,b.com),(PROCESS-NAME,curl)),P", true, 1},
      {"NOT,((PROCESS-PATH-REGEX,^/usr/)),P", true, 1},
  };
  for (const Case& c : cases) {
    CountingHelper counting;
    Metadata m;
    m.Host = "a.com";
    // What the tunnel's lookup would have filled.
    counting.helper.FindProcess = [&counting, &m]() -> Task<void> {
      ++counting.lookups;
      m.Process = "curl";
      m.ProcessPath = "/opt/curl";
      co_return;
    };
    EXPECT_EQ(MatchOnce(*Must(c.line), m, counting.helper).matched, c.matched) << c.line;
    EXPECT_EQ(counting.lookups, c.lookups) << c.line;
    EXPECT_EQ(counting.resolves, 0) << c.line;
  }
}

TEST(LogicTest, NestedLinesGetTheParser) {
  // A parser that refuses everything shows that nested lines go through the one handed in.
  const ParseRuleFunc refuse = [](std::string_view keyword, std::string_view, std::string_view,
                                  const std::vector<std::string>&, const SubRulesPtr&) -> Result<RulePtr> {
    return Error::Format("refused {}", keyword);
  };
  auto r = Logic::NewAND("((DOMAIN,a.com))", "P", refuse);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "refused DOMAIN");
}

}  // namespace
}  // namespace ferrox::rules
