// Turning a split rule line into a rule: the keyword table. Callers first split the line with
// ParseRulePayload (rules/payload.hpp), then hand the four fields to ParseRule.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "constant/rule.hpp"
#include "rules/payload.hpp"

namespace ferrox::rules {

// What a keyword's builder receives. The flags are read from the parameters for the keywords
// that take parameters ("src" sets both, "no-resolve" the second; exact, case-sensitive) and are
// fixed for the SRC- keywords; other keywords see them false.
struct RuleArgs {
  std::string_view payload;
  std::string target;
  bool is_src = false;
  bool no_resolve = false;
  const SubRulesPtr& sub_rules;
};

// How a keyword treats the line's parameters.
enum class ParamMode {
  kIgnored,  // parameters are ignored
  kRead,     // "src" and "no-resolve" are read
  kSource,   // a SRC- keyword: both flags are set whatever the parameters say
};

struct RuleKeyword {
  std::string_view keyword;
  ParamMode params;
  Result<constant::RulePtr> (*build)(const RuleArgs& args);
};

// Builds the rule of `keyword` (exact, upper case). Fails with "missing subsequent parameters:
// <keyword>" for an empty payload (MATCH aside; checked before the lookup), "unsupported rule type:
// <keyword>" for a keyword outside the table, "uid rule not support this platform" for UID, or the
// rule constructor's own error. `sub_rules` may be null when the caller has no sub-rule lists.
Result<constant::RulePtr> ParseRule(std::string_view keyword, std::string_view payload, std::string_view target,
                                    const std::vector<std::string>& params, const SubRulesPtr& sub_rules);

}  // namespace ferrox::rules
