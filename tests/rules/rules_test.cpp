// Every simple and logic rule type built from a rule line: whether it matches a record and with
// which target, what it shows as type and payload, and the exact parse errors.
#include <gtest/gtest.h>

#include "rule_support.hpp"

namespace ferrox::rules {
namespace {

using constant::Metadata;
using constant::NetWork;
using constant::Type;
using testing::Edit;
using testing::MatchOnce;
using testing::ParseLine;
using testing::Record;

// The host is captured by value because the returned edit is stored in the table and runs only
// later, when its case does.
Edit Host(std::string h) {
  return [h](Metadata& m) { m.Host = h; };
}

// An edit of nullptr leaves the default record, which the table relies on being TCP with an empty
// Host: "DOMAIN-REGEX,^$,P" matches it and "NETWORK,udp,P" does not.
struct MatchCase {
  std::string line;
  Edit edit;
  bool matched;
};

// Test names and failures show the line, not the record's bytes.
void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.line; }

class RuleMatchTest : public ::testing::TestWithParam<MatchCase> {};

// Each case parses its own rule and builds its own record, so no case can affect another. The
// record is a named variable because MatchOnce takes it by non-const reference.
TEST_P(RuleMatchTest, MatchesAsWritten) {
  const MatchCase& c = GetParam();
  auto rule = ParseLine(c.line);
  // This has to stop the case, since the result is dereferenced below and holds no rule when
  // parsing failed.
  ASSERT_TRUE(rule) << rule.error().Message();
  Metadata m = Record(c.edit);
  const constant::RuleMatch got = MatchOnce(**rule, m);
  EXPECT_EQ(got.matched, c.matched) << c.line;
  // The target is compared for hits only; the table makes no statement about what a miss leaves in
  // the adapter.
  if (c.matched) {
    // Every line of the table targets P, except MATCH,DIRECT.
    EXPECT_EQ(got.adapter, (*rule)->RuleType() == constant::RuleType::kMatch ? "DIRECT" : "P") << c.line;
  }
}

// The pairs around one value show its edges. A suffix needs a label boundary: "a.com" takes
// "x.a.com" but not "xa.com". When both hosts are set, DOMAIN, DOMAIN-SUFFIX and DOMAIN-REGEX go
// by SniffHost, so Host "a.com" with SniffHost "b.com" misses the suffix "a.com". A reversed port
// range is accepted with both ends included: "2000-1000" takes 1500 and 2000. The comma in
// "a{1,3}" stays in the payload instead of starting the target. An empty AND holds, while an empty
// OR does not.
INSTANTIATE_TEST_SUITE_P(
    EveryType, RuleMatchTest,
    ::testing::Values(
        // Domain rules compare bytes against the lower-cased payload; DOMAIN-REGEX ignores case.
        MatchCase{"DOMAIN,a.com,P", Host("a.com"), true},
        MatchCase{"DOMAIN,A.COM,P", Host("a.com"), true},
        MatchCase{"DOMAIN,a.com,P", Host("A.com"), false},
        MatchCase{"DOMAIN,a.com,P", Host("x.a.com"), false},
        MatchCase{"DOMAIN,a.com,P", nullptr, false},
        MatchCase{"DOMAIN,a.com,P", [](Metadata& m) { m.Host = "b.com", m.SniffHost = "a.com"; }, true},
        MatchCase{"domain-suffix,A.Com,P", Host("a.com"), true},
        MatchCase{"DOMAIN-SUFFIX,a.com,P", Host("x.a.com"), true},
        MatchCase{"DOMAIN-SUFFIX,a.com,P", Host("xa.com"), false},
        MatchCase{"DOMAIN-SUFFIX,a.com,P", Host("X.A.COM"), false},
        MatchCase{"DOMAIN-SUFFIX,a.com,P", [](Metadata& m) { m.Host = "a.com", m.SniffHost = "b.com"; }, false},
        MatchCase{"DOMAIN-KEYWORD,goo,P", Host("www.google.com"), true},
        MatchCase{"DOMAIN-KEYWORD,goo,P", Host("www.Google.com"), false},
        MatchCase{"DOMAIN-KEYWORD,goo,P", [](Metadata& m) { m.SniffHost = "goo.gl"; }, true},
        MatchCase{"DOMAIN-REGEX,^a{1,3}\\.com$,P", Host("aa.com"), true},
        MatchCase{"DOMAIN-REGEX,^a{1,3}\\.com$,P", Host("AAA.COM"), true},
        MatchCase{"DOMAIN-REGEX,^a{1,3}\\.com$,P", Host("aaaa.com"), false},
        MatchCase{"DOMAIN-REGEX,ogle,P", Host("www.google.com"), true},
        MatchCase{"DOMAIN-REGEX,^$,P", nullptr, true},
        MatchCase{"DOMAIN-REGEX,^a\\.com$,P", [](Metadata& m) { m.Host = "b.com", m.SniffHost = "a.com"; }, true},
        MatchCase{"DOMAIN-WILDCARD,*.a.com,P", Host("x.a.com"), true},
        MatchCase{"DOMAIN-WILDCARD,*.a.com,P", Host("x.y.a.com"), true},
        MatchCase{"DOMAIN-WILDCARD,*.a.com,P", Host("a.com"), false},
        MatchCase{"DOMAIN-WILDCARD,?.a.com,P", Host("x.a.com"), true},
        MatchCase{"DOMAIN-WILDCARD,?.a.com,P", Host("xy.a.com"), false},
        MatchCase{"DOMAIN-WILDCARD,*,P", nullptr, true},
        MatchCase{"DOMAIN-WILDCARD,*.a.com,P", Host("X.A.COM"), false},
        // The wildcard reads Host only, never the sniffed host.
        MatchCase{"DOMAIN-WILDCARD,*.a.com,P", [](Metadata& m) { m.Host = "x.a.com", m.SniffHost = "b.com"; }, true},
        MatchCase{"DOMAIN-WILDCARD,*.a.com,P", [](Metadata& m) { m.Host = "b.com", m.SniffHost = "x.a.com"; }, false},
        // Ports.
        MatchCase{"DST-PORT,80/443,P", [](Metadata& m) { m.DstPort = 443; }, true},
        MatchCase{"DST-PORT,80/443,P", [](Metadata& m) { m.DstPort = 8080; }, false},
        MatchCase{"DST-PORT,2000-1000,P", [](Metadata& m) { m.DstPort = 1500; }, true},
        MatchCase{"DST-PORT,2000-1000,P", [](Metadata& m) { m.DstPort = 2000; }, true},
        MatchCase{"SRC-PORT,1000-2000,P", [](Metadata& m) { m.SrcPort = 1500; }, true},
        MatchCase{"SRC-PORT,1000-2000,P", [](Metadata& m) { m.DstPort = 1500; }, false},
        MatchCase{"IN-PORT,7890,P", [](Metadata& m) { m.InPort = 7890; }, true},
        MatchCase{"IN-PORT,7890,P", [](Metadata& m) { m.DstPort = 7890; }, false},
        // DSCP.
        MatchCase{"DSCP,*,P", [](Metadata& m) { m.DSCP = 12; }, true},
        MatchCase{"DSCP,46,P", [](Metadata& m) { m.DSCP = 46; }, true},
        MatchCase{"DSCP,46,P", nullptr, false},
        MatchCase{"DSCP,10-20/63,P", [](Metadata& m) { m.DSCP = 63; }, true},
        // Inbound.
        MatchCase{"IN-USER,a / b,P", [](Metadata& m) { m.InUser = "b"; }, true},
        MatchCase{"IN-USER,a / b,P", [](Metadata& m) { m.InUser = "B"; }, false},
        MatchCase{"IN-NAME,DEFAULT-MIXED/tun,P", [](Metadata& m) { m.InName = "DEFAULT-MIXED"; }, true},
        MatchCase{"IN-NAME,DEFAULT-MIXED/tun,P", [](Metadata& m) { m.InName = "default-mixed"; }, false},
        MatchCase{"IN-TYPE,socks,P", [](Metadata& m) { m.Type = Type::kSocks4; }, true},
        MatchCase{"IN-TYPE,socks,P", [](Metadata& m) { m.Type = Type::kSocks5; }, true},
        MatchCase{"IN-TYPE,socks,P", [](Metadata& m) { m.Type = Type::kHTTP; }, false},
        MatchCase{"IN-TYPE,Tun/inner,P", [](Metadata& m) { m.Type = Type::kInner; }, true},
        // Process fields (as the owner lookup left them).
        MatchCase{"PROCESS-NAME,chrome.exe,P", [](Metadata& m) { m.Process = "Chrome.EXE"; }, true},
        MatchCase{"PROCESS-NAME,chrome.exe,P", [](Metadata& m) { m.ProcessPath = "chrome.exe"; }, false},
        MatchCase{"PROCESS-NAME,straße,P", [](Metadata& m) { m.Process = "STRASSE"; }, false},
        MatchCase{"PROCESS-NAME,ΣΊΣΥΦΟΣ,P", [](Metadata& m) { m.Process = "σίσυφος"; }, true},
        MatchCase{"PROCESS-NAME,ЖУК.EXE,P", [](Metadata& m) { m.Process = "жук.exe"; }, true},
        MatchCase{"PROCESS-NAME-WILDCARD,chrome*,P", [](Metadata& m) { m.Process = "Chrome.EXE"; }, true},
        MatchCase{"PROCESS-NAME-WILDCARD,chrome?,P", [](Metadata& m) { m.Process = "chrome.exe"; }, false},
        MatchCase{"PROCESS-NAME-REGEX,^chr,P", [](Metadata& m) { m.Process = "CHROME"; }, true},
        MatchCase{"PROCESS-PATH,/usr/bin/curl,P", [](Metadata& m) { m.ProcessPath = "/USR/BIN/CURL"; }, true},
        MatchCase{"PROCESS-PATH,/usr/bin/curl,P", [](Metadata& m) { m.Process = "/usr/bin/curl"; }, false},
        MatchCase{"PROCESS-PATH-REGEX,bin/cu,P", [](Metadata& m) { m.ProcessPath = "/usr/bin/curl"; }, true},
        MatchCase{"PROCESS-PATH-REGEX,^bin/cu,P", [](Metadata& m) { m.ProcessPath = "/usr/bin/curl"; }, false},
        MatchCase{"PROCESS-PATH-WILDCARD,/usr/*/curl,P", [](Metadata& m) { m.ProcessPath = "/usr/local/bin/curl"; }, true},
        // Network and the catch-all.
        MatchCase{"NETWORK,Udp,P", [](Metadata& m) { m.NetWork = NetWork::kUDP; }, true},
        MatchCase{"NETWORK,udp,P", nullptr, false},
        MatchCase{"MATCH,DIRECT", nullptr, true},
        // Logic rules.
        MatchCase{"AND,((DOMAIN,a.com),(NETWORK,tcp)),P", Host("a.com"), true},
        MatchCase{"AND,((DOMAIN,a.com),(NETWORK,tcp)),P",
                  [](Metadata& m) { m.Host = "a.com", m.NetWork = NetWork::kUDP; }, false},
        MatchCase{"AND,((DOMAIN,a.com),(NETWORK,tcp)),P", Host("b.com"), false},
        MatchCase{"AND,(),P", nullptr, true},
        MatchCase{"OR,(),P", nullptr, false},
        MatchCase{"OR,((DOMAIN,a.com),(AND,((NETWORK,udp),(DST-PORT,53)))),P",
                  [](Metadata& m) { m.NetWork = NetWork::kUDP, m.DstPort = 53; }, true},
        MatchCase{"OR,((DOMAIN,a.com),(AND,((NETWORK,udp),(DST-PORT,53)))),P", [](Metadata& m) { m.DstPort = 53; },
                  false},
        MatchCase{"NOT,((DOMAIN,a.com)),P", Host("b.com"), true},
        MatchCase{"NOT,((DOMAIN,a.com)),P", Host("a.com"), false},
        MatchCase{"AND,((DOMAIN-REGEX,^(a|b)\\.com$),(NOT,((DST-PORT,22)))),P",
                  [](Metadata& m) { m.Host = "b.com", m.DstPort = 443; }, true},
        // No provider registry is installed here: a RULE-SET rule misses.
        MatchCase{"RULE-SET,absent,P", Host("a.com"), false}));

// The expected texts are what the rule reports after parsing, which may differ from the line:
// "domain-suffix,A.Com,P" must report "DomainSuffix" and "a.com".
struct ShowCase {
  std::string line;
  std::string type;     // RuleType text
  std::string payload;  // Payload()
  std::string adapter;
};

// Case handling differs by type. Domain, suffix, keyword and wildcard payloads are shown
// lower-cased, as is NETWORK; IN-TYPE is upper-cased; regular expressions, process and inbound
// names stay as written. "a / b" keeps its spaces even though matching ignores them. Logic rules
// rebuild the text from their inner rules, so "(DOMAIN-SUFFIX,A.com)" becomes
// "(DomainSuffix,a.com)", and a nested AND appears as "(AND,(…))". SUB-RULE instead keeps its
// condition as typed, and parses here although no sub-rule lists are passed.
TEST(RuleShowTest, TypeAndPayloadAsUsersSeeThem) {
  const ShowCase cases[] = {
      {"DOMAIN,Example.COM,P", "Domain", "example.com", "P"},
      {"domain-suffix,A.Com,P", "DomainSuffix", "a.com", "P"},
      {"DOMAIN-KEYWORD,GOO,P", "DomainKeyword", "goo", "P"},
      {"DOMAIN-REGEX,^A{1,3}\\.COM$,P", "DomainRegex", "^A{1,3}\\.COM$", "P"},
      {"DOMAIN-WILDCARD,*.A.com,P", "DomainWildcard", "*.a.com", "P"},
      {"SRC-PORT,1000-2000,P", "SrcPort", "1000-2000", "P"},
      {"DST-PORT,80/443,P", "DstPort", "80/443", "P"},
      {"IN-PORT,7890,P", "InPort", "7890", "P"},
      {"DSCP,*,P", "DSCP", "*", "P"},
      {"IN-USER,a / b,P", "InUser", "a / b", "P"},
      {"IN-NAME,Mixed,P", "InName", "Mixed", "P"},
      {"IN-TYPE,socks/http,P", "InType", "SOCKS/HTTP", "P"},
      {"PROCESS-NAME,Chrome.exe,P", "ProcessName", "Chrome.exe", "P"},
      {"PROCESS-PATH,/usr/bin/Curl,P", "ProcessPath", "/usr/bin/Curl", "P"},
      {"PROCESS-NAME-REGEX,^Chr,P", "ProcessNameRegex", "^Chr", "P"},
      {"PROCESS-PATH-REGEX,A{1,2},P", "ProcessPathRegex", "A{1,2}", "P"},
      {"PROCESS-NAME-WILDCARD,Chr*,P", "ProcessNameWildcard", "Chr*", "P"},
      {"PROCESS-PATH-WILDCARD,/usr/*,P", "ProcessPathWildcard", "/usr/*", "P"},
      {"RULE-SET,Ads,REJECT,src", "RuleSet", "Ads", "REJECT"},
      {"NETWORK,Udp,P", "Network", "udp", "P"},
      {"NETWORK,TCP,P", "Network", "tcp", "P"},
      {"MATCH,DIRECT", "Match", "", "DIRECT"},
      {"MATCH", "Match", "", ""},
      {"AND,((DOMAIN,a.com),(NETWORK,tcp)),P", "AND", "((Domain,a.com) && (Network,tcp))", "P"},
      // Without the outer pair, and with spaces after the inner commas: the same two rules.
      {"AND,(DOMAIN,a.com),(NETWORK,tcp),P", "AND", "((Domain,a.com) && (Network,tcp))", "P"},
      {"AND, ((DOMAIN, a.com), (NETWORK, tcp)), P", "AND", "((Domain,a.com) && (Network,tcp))", "P"},
      {"OR,((DOMAIN-SUFFIX,A.com),(AND,((NETWORK,udp),(DST-PORT,53)))),P", "OR",
       "((DomainSuffix,a.com) || (AND,((Network,udp) && (DstPort,53))))", "P"},
      {"NOT,((DOMAIN-KEYWORD,ads)),P", "NOT", "(!(DomainKeyword,ads))", "P"},
      {"AND,(),P", "AND", "()", "P"},
      {"SUB-RULE,(NETWORK,tcp),list", "SubRules", "(NETWORK,tcp)", "list"},
  };
  // All lines share one test, so every check prints its line; the first line that fails to parse
  // ends the loop, while a wrong text lets the remaining lines run.
  for (const ShowCase& c : cases) {
    auto rule = ParseLine(c.line);
    ASSERT_TRUE(rule) << c.line << ": " << rule.error().Message();
    EXPECT_EQ(constant::String((*rule)->RuleType()), c.type) << c.line;
    EXPECT_EQ((*rule)->Payload(), c.payload) << c.line;
    // Asking twice catches a payload that is assembled on demand and would grow or be used up by
    // the first call.
    EXPECT_EQ((*rule)->Payload(), c.payload) << c.line << " (second call)";
    // For MATCH the field after the keyword is the target, not a payload, and it may be absent: a
    // bare "MATCH" parses with both texts empty.
    EXPECT_EQ((*rule)->Adapter(), c.adapter) << c.line;
  }
}

// Whole messages are compared, so rewording one in the parser breaks its row. Some rows also fix
// which check comes first: "FOO" alone reports missing parameters, and only "FOO,bar,P", which has
// a payload, reports an unsupported type. Others sit on a limit: 29 ranges against a maximum of
// 28, 70000 above the largest port 65535, and "60-70" whose upper end passes 63. In "a/ " the
// second name is blank after trimming and counts as empty. IN-TYPE reports "ftp" as "FTP" because
// it upper-cases names before looking them up.
TEST(RuleParseErrorTest, ExactTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"NETWORK,,P", "missing subsequent parameters: NETWORK"},
      {"FOO", "missing subsequent parameters: FOO"},
      {"FOO,bar,P", "unsupported rule type: FOO"},
      {"UID,1000,P", "uid rule not support this platform"},
      {"SRC-PORT,*,P", "payloadRule error"},
      {"DST-PORT,http,P", "payloadRule error, intRanges error"},
      {"DST-PORT,70000,P", "payloadRule error, intRanges error"},
      {"DST-PORT,1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17/18/19/20/21/22/23/24/25/26/27/28/29,P",
       "payloadRule error, intRanges error, too many ranges to use, maximum support 28 ranges"},
      {"DSCP,60-70,P", "DSCP couldn't be negative or exceed 63"},
      {"DSCP,x,P", "parse DSCP rule fail: intRanges error"},
      {"IN-USER,a//b,P", "in user couldn't be empty"},
      {"IN-NAME,a/ ,P", "in name couldn't be empty"},
      {"IN-TYPE,/http,P", "in type couldn't be empty"},
      {"IN-TYPE,socks/ftp,P", "unknown type: FTP"},
      {"NETWORK,all,P", "unsupported network type, only TCP/UDP"},
      {"AND,DOMAIN,P", "payload format error"},
      {"AND,(DOMAIN,a.com,P", "payload format error"},
      {"AND,((DOMAIN,a.com)),(NETWORK,tcp)),P", "missing '('"},
      {"AND,((DOMAIN,a.com),(NETWORK,tcp),P", "format error is missing )"},
      {"AND,((DOMAIN,a.com),()),P", "[] format is error"},
      {"OR,((MATCH,DIRECT)),P", "unsupported rule type [MATCH] on logic rule"},
      {"AND,((SUB-RULE,(DOMAIN,a.com))),P", "unsupported rule type [SUB-RULE] on logic rule"},
      {"NOT,((DOMAIN,a.com),(NETWORK,tcp)),P", "not rule must contain one rule"},
      {"NOT,(),P", "not rule must contain one rule"},
      {"SUB-RULE,(DOMAIN,a.com),(NETWORK,tcp),list", "Sub-Rule rule must contain one rule"},
      // Errors of nested lines come back unchanged.
      {"AND,((NETWORK,all)),P", "unsupported network type, only TCP/UDP"},
      {"OR,((DOMAIN,a.com),(FOO,x)),P", "unsupported rule type: FOO"},
      {"NOT,((DST-PORT,)),P", "missing subsequent parameters: DST-PORT"},
      {"IP-CIDR,10.0.0.1,P", "payloadRule error"},
      {"IP-SUFFIX,fe80::1%eth0/64,P", "payloadRule error"},
  };
  // Nested rows expect the bare inner message: "AND,((NETWORK,all)),P" must give the same text as
  // "NETWORK,all,P", with no prefix naming the AND.
  for (const auto& [line, text] : cases) {
    auto rule = ParseLine(line);
    // The error can be read only from a failed result, so a line that unexpectedly parses has to
    // stop the test here.
    ASSERT_FALSE(rule) << line;
    EXPECT_EQ(rule.error().Message(), text) << line;
  }
}

// The three patterns are invalid in different ways: an unclosed group, a character range that runs
// backwards, and a repeat with nothing before it. Each goes to a different rule type, which shows
// that all three types reject a bad expression while parsing and not at the first match.
TEST(RuleParseErrorTest, RegexCompileErrorsComeFromTheEngine) {
  for (const char* line : {"DOMAIN-REGEX,a(b,P", "PROCESS-NAME-REGEX,[z-a],P", "PROCESS-PATH-REGEX,*x,P"}) {
    auto rule = ParseLine(line);
    ASSERT_FALSE(rule) << line;
    // Only the prefix is fixed, because the rest is the engine's own wording; the full message is
    // printed if the check fails.
    EXPECT_TRUE(rule.error().Message().starts_with("error parsing regexp: ")) << rule.error().Message();
  }
}

// The same keyword in lower case works through a whole line, as "domain-suffix,A.Com,P" does in
// the match table. A caller that skips the splitter must therefore pass the keyword in upper case
// itself.
TEST(RuleParseErrorTest, KeywordLookupIsCaseSensitive) {
  // The splitter upper-cases keywords; ParseRule called directly does not.
  auto rule = ParseRule("domain", "a.com", "P", {}, nullptr);
  ASSERT_FALSE(rule);
  // The message repeats the keyword exactly as it was passed, in lower case, so nothing on this
  // path has changed it.
  EXPECT_EQ(rule.error().Message(), "unsupported rule type: domain");
}

}  // namespace
}  // namespace ferrox::rules
