/*
 * Maps a keyword to the function that builds its rule. ParseRule finds the keyword's row in a
 * constant table, works out the two address flags from the row's parameter mode, and calls the
 * row's builder with everything packed into a RuleArgs. The logic keywords receive ParseRule again
 * as a callback, so their nested lines go through the same table. Adding a keyword means adding a
 * row; if its payload may hold commas, the line splitter in rules/payload.cpp has to know it too.
 */
#include "rules/parser.hpp"

#include <algorithm>
#include <array>

#include "component/trie/unicode.hpp"
#include "rules/domain.hpp"
#include "rules/dscp.hpp"
#include "rules/geo.hpp"
#include "rules/inbound.hpp"
#include "rules/ip.hpp"
#include "rules/logic.hpp"
#include "rules/match_all.hpp"
#include "rules/network_type.hpp"
#include "rules/port.hpp"
#include "rules/process.hpp"
#include "rules/rule_set.hpp"

namespace ferrox::rules {

using constant::RulePtr;
using constant::RuleType;

namespace {

// Uses the trie component's lower-casing, which also takes care of text that ToUpperASCII would
// leave alone.
std::string Lower(std::string_view s) { return component::trie::detail::ToLower(s); }

// Builder for the domain rules whose constructors take any text and cannot fail; the pattern is
// lower-cased before the rule sees it. DOMAIN-REGEX stays out of this, since lower-casing would
// change escapes: "\D" would become "\d".
template <typename R>
Result<RulePtr> Lowered(const RuleArgs& a) {
  return RulePtr(std::make_shared<R>(Lower(a.payload), a.target));
}

// The rule type is a template argument because a table row holds a plain function pointer, which
// cannot carry a value along. Each type therefore gets a function of its own.
template <RuleType kType>
Result<RulePtr> PortRule(const RuleArgs& a) {
  return Port::New(a.payload, a.target, kType);
}

template <RuleType kType>
Result<RulePtr> ProcessRule(const RuleArgs& a) {
  return Process::New(a.payload, a.target, kType);
}

// The same builder serves a keyword and its SRC- form; the difference arrives in a.is_src and
// a.no_resolve, which ParseRule has already set.
template <typename R>
Result<RulePtr> IPRule(const RuleArgs& a) {
  return R::New(a.payload, a.target, a.is_src, a.no_resolve);
}

// Error and value are passed on separately because the table's function type demands a
// Result<RulePtr>.
Result<RulePtr> GeoIPRule(const RuleArgs& a) {
  auto r = GEOIP::New(a.payload, a.target, a.is_src, a.no_resolve);
  if (!r) return r.error();
  return RulePtr(std::move(r.value()));
}

// Logic rules parse their nested lines with ParseRule itself.
const ParseRuleFunc& Parser() {
  // Made on the first call and kept for good, so the reference handed to the logic rules stays
  // valid. Going through a function also lets the table mention ParseRule, which itself reads the
  // table.
  static const ParseRuleFunc kParse = ParseRule;
  return kParse;
}

// Rows are compared by whole keyword and no keyword occurs twice, so their order has no effect.
// The lambdas must not capture, or they would not convert to the `build` pointer. IP-CIDR and
// IP-CIDR6 share one builder, so the keyword does not pick the address family here.
constexpr std::array kKeywords = {
    RuleKeyword{"DOMAIN", ParamMode::kIgnored, Lowered<Domain>},
    RuleKeyword{"DOMAIN-SUFFIX", ParamMode::kIgnored, Lowered<DomainSuffix>},
    RuleKeyword{"DOMAIN-KEYWORD", ParamMode::kIgnored, Lowered<DomainKeyword>},
    RuleKeyword{"DOMAIN-REGEX", ParamMode::kIgnored, [](const RuleArgs& a) { return DomainRegex::New(a.payload, a.target); }},
    RuleKeyword{"DOMAIN-WILDCARD", ParamMode::kIgnored, Lowered<DomainWildcard>},
    RuleKeyword{"GEOSITE", ParamMode::kIgnored,
                [](const RuleArgs& a) -> Result<RulePtr> {
                  auto r = GEOSITE::New(a.payload, a.target);
                  if (!r) return r.error();
                  return RulePtr(std::move(r.value()));
                }},
    RuleKeyword{"GEOIP", ParamMode::kRead, GeoIPRule},
    RuleKeyword{"SRC-GEOIP", ParamMode::kSource, GeoIPRule},
    RuleKeyword{"IP-ASN", ParamMode::kRead, IPRule<ASN>},
    RuleKeyword{"SRC-IP-ASN", ParamMode::kSource, IPRule<ASN>},
    RuleKeyword{"IP-CIDR", ParamMode::kRead, IPRule<IPCIDR>},
    RuleKeyword{"IP-CIDR6", ParamMode::kRead, IPRule<IPCIDR>},
    RuleKeyword{"SRC-IP-CIDR", ParamMode::kSource, IPRule<IPCIDR>},
    RuleKeyword{"IP-SUFFIX", ParamMode::kRead, IPRule<IPSuffix>},
    RuleKeyword{"SRC-IP-SUFFIX", ParamMode::kSource, IPRule<IPSuffix>},
    RuleKeyword{"SRC-PORT", ParamMode::kIgnored, PortRule<RuleType::kSrcPort>},
    RuleKeyword{"DST-PORT", ParamMode::kIgnored, PortRule<RuleType::kDstPort>},
    RuleKeyword{"IN-PORT", ParamMode::kIgnored, PortRule<RuleType::kInPort>},
    RuleKeyword{"DSCP", ParamMode::kIgnored, [](const RuleArgs& a) { return DSCP::New(a.payload, a.target); }},
    RuleKeyword{"IN-USER", ParamMode::kIgnored, [](const RuleArgs& a) { return InUser::New(a.payload, a.target); }},
    RuleKeyword{"IN-NAME", ParamMode::kIgnored, [](const RuleArgs& a) { return InName::New(a.payload, a.target); }},
    RuleKeyword{"IN-TYPE", ParamMode::kIgnored, [](const RuleArgs& a) { return InType::New(a.payload, a.target); }},
    RuleKeyword{"PROCESS-NAME", ParamMode::kIgnored, ProcessRule<RuleType::kProcessName>},
    RuleKeyword{"PROCESS-PATH", ParamMode::kIgnored, ProcessRule<RuleType::kProcessPath>},
    RuleKeyword{"PROCESS-NAME-REGEX", ParamMode::kIgnored, ProcessRule<RuleType::kProcessNameRegex>},
    RuleKeyword{"PROCESS-PATH-REGEX", ParamMode::kIgnored, ProcessRule<RuleType::kProcessPathRegex>},
    RuleKeyword{"PROCESS-NAME-WILDCARD", ParamMode::kIgnored, ProcessRule<RuleType::kProcessNameWildcard>},
    RuleKeyword{"PROCESS-PATH-WILDCARD", ParamMode::kIgnored, ProcessRule<RuleType::kProcessPathWildcard>},
    RuleKeyword{"RULE-SET", ParamMode::kRead,
                [](const RuleArgs& a) -> Result<RulePtr> {
                  return RulePtr(std::make_shared<RuleSet>(std::string(a.payload), a.target, a.is_src, a.no_resolve));
                }},
    RuleKeyword{"NETWORK", ParamMode::kIgnored, [](const RuleArgs& a) { return NetworkType::New(a.payload, a.target); }},
    RuleKeyword{"UID", ParamMode::kIgnored,
                [](const RuleArgs&) -> Result<RulePtr> { return Error::New("uid rule not support this platform"); }},
    RuleKeyword{"SUB-RULE", ParamMode::kIgnored,
                [](const RuleArgs& a) { return Logic::NewSubRule(a.payload, a.target, a.sub_rules, Parser()); }},
    RuleKeyword{"MATCH", ParamMode::kIgnored,
                [](const RuleArgs& a) -> Result<RulePtr> { return RulePtr(std::make_shared<MatchAll>(a.target)); }},
    RuleKeyword{"AND", ParamMode::kIgnored, [](const RuleArgs& a) { return Logic::NewAND(a.payload, a.target, Parser()); }},
    RuleKeyword{"OR", ParamMode::kIgnored, [](const RuleArgs& a) { return Logic::NewOR(a.payload, a.target, Parser()); }},
    RuleKeyword{"NOT", ParamMode::kIgnored, [](const RuleArgs& a) { return Logic::NewNOT(a.payload, a.target, Parser()); }},
};

// Exact comparison: "SRC" or "No-Resolve" is not found and thus has no effect, without an error.
bool HasParam(const std::vector<std::string>& params, std::string_view p) {
  return std::find(params.begin(), params.end(), p) != params.end();
}

}  // namespace

Result<RulePtr> ParseRule(std::string_view keyword, std::string_view payload, std::string_view target,
                          const std::vector<std::string>& params, const SubRulesPtr& sub_rules) {
  // MATCH is let through because its line has no payload, just a target.
  if (payload.empty() && keyword != "MATCH") return Error::Format("missing subsequent parameters: {}", keyword);
  const auto it = std::find_if(kKeywords.begin(), kKeywords.end(),
                               [&](const RuleKeyword& k) { return k.keyword == keyword; });
  if (it == kKeywords.end()) return Error::Format("unsupported rule type: {}", keyword);
  // RuleArgs refers to the caller's `sub_rules` and payload text without copying them, so it must
  // not outlive this call; a builder copies what its rule keeps.
  RuleArgs args{payload, std::string(target), false, false, sub_rules};
  if (it->params == ParamMode::kRead) {
    args.is_src = HasParam(params, "src");
    // "src" implies "no-resolve": {"src"} gives true and true, {"no-resolve"} gives false and
    // true, no parameters give false and false.
    args.no_resolve = args.is_src || HasParam(params, "no-resolve");
  } else if (it->params == ParamMode::kSource) {
    args.is_src = args.no_resolve = true;
  }
  return it->build(args);
}

}  // namespace ferrox::rules
