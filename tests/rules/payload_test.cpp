// Splitting rule lines into keyword, payload, target and parameters.
#include <gtest/gtest.h>

#include "rules/payload.hpp"

namespace ferrox::rules {
namespace {

// Runs rule lines through ParseRulePayload and compares keyword, payload, target and parameters
// with one table. Keywords are expected in upper case, while payload and target keep theirs. For
// the regex and logic keywords listed here commas belong to the payload, so only the piece after
// the last comma can be the target.
struct SplitCase {
  std::string line;
  // When false, an IP-CIDR line's third field is already a parameter and a regex line is payload
  // to its end. MATCH ignores the flag: "MATCH,DIRECT" gives the target DIRECT either way.
  bool need_target;
  std::string keyword, payload, target;
  std::vector<std::string> params;
};

TEST(ParseRulePayloadTest, Splits) {
  // "DOMAIN-REGEX,^a{1,3}$,P" is cut at the last comma, leaving "^a{1,3}$" whole. Spaces beside
  // inner commas are lost, so "a{1, 2}" is expected back as "a{1,2}".
  const SplitCase cases[] = {
      {"MATCH,DIRECT", true, "MATCH", "", "DIRECT", {}},
      {"MATCH,DIRECT", false, "MATCH", "", "DIRECT", {}},
      {"MATCH", true, "MATCH", "", "", {}},
      {"DOMAIN", true, "DOMAIN", "", "", {}},
      {"domain-suffix,A.com,Proxy", true, "DOMAIN-SUFFIX", "A.com", "Proxy", {}},
      {" DOMAIN , a.com , Proxy ", true, "DOMAIN", "a.com", "Proxy", {}},
      {"DOMAIN,\ta.com ,P", true, "DOMAIN", "\ta.com", "P", {}},  // only spaces are stripped
      {"DOMAIN,a.com", true, "DOMAIN", "a.com", "", {}},
      {"DOMAIN,,P", true, "DOMAIN", "", "P", {}},
      {"IP-CIDR,10.0.0.0/8,P,no-resolve", true, "IP-CIDR", "10.0.0.0/8", "P", {"no-resolve"}},
      {"IP-CIDR,10.0.0.0/8,P,src,,x", true, "IP-CIDR", "10.0.0.0/8", "P", {"src", "", "x"}},
      {"IP-CIDR,10.0.0.0/8,no-resolve", false, "IP-CIDR", "10.0.0.0/8", "", {"no-resolve"}},
      {"DOMAIN-REGEX,^a{1,3}$,P", true, "DOMAIN-REGEX", "^a{1,3}$", "P", {}},
      {"DOMAIN-REGEX,^a{1,3}$", false, "DOMAIN-REGEX", "^a{1,3}$", "", {}},
      // A parameter after a comma-keeping payload becomes the target; the old target joins the payload.
      {"DOMAIN-REGEX,a,P,no-resolve", true, "DOMAIN-REGEX", "a,P", "no-resolve", {}},
      {"DOMAIN-REGEX,P", true, "DOMAIN-REGEX", "", "P", {}},
      {"PROCESS-NAME-REGEX,a{1, 2},P", true, "PROCESS-NAME-REGEX", "a{1,2}", "P", {}},
      {"PROCESS-PATH-REGEX,x,y,P", true, "PROCESS-PATH-REGEX", "x,y", "P", {}},
      {"AND, ((DOMAIN, a.com), (NETWORK, tcp)), P", true, "AND", "((DOMAIN,a.com),(NETWORK,tcp))", "P", {}},
      {"or,((DOMAIN,a.com),(NETWORK,tcp))", false, "OR", "((DOMAIN,a.com),(NETWORK,tcp))", "", {}},
      {"NOT,((DOMAIN,a.com)),P", true, "NOT", "((DOMAIN,a.com))", "P", {}},
      {"SUB-RULE,(NETWORK,tcp),list", true, "SUB-RULE", "(NETWORK,tcp)", "list", {}},
      {"", true, "", "", "", {}},
  };
  for (const SplitCase& c : cases) {
    const RulePayload p = ParseRulePayload(c.line, c.need_target);
    EXPECT_EQ(p.keyword, c.keyword) << c.line;
    EXPECT_EQ(p.payload, c.payload) << c.line;
    EXPECT_EQ(p.target, c.target) << c.line;
    EXPECT_EQ(p.params, c.params) << c.line;
  }
}

}  // namespace
}  // namespace ferrox::rules
