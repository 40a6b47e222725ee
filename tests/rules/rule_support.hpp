// Shared by the rule tests: parse a whole line as the configuration does, and match a record.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "constant/metadata.hpp"
#include "constant/rule.hpp"
#include "rules/parser.hpp"
#include "support/co_run.hpp"

namespace ferrox::rules::testing {

// Splits `line` with a target and parses it.
inline Result<constant::RulePtr> ParseLine(std::string_view line, const SubRulesPtr& sub_rules = nullptr) {
  RulePayload p = ParseRulePayload(line, true);
  return ParseRule(p.keyword, p.payload, p.target, p.params, sub_rules);
}

inline constant::RuleMatch MatchOnce(constant::Rule& rule, constant::Metadata& m,
                                     const constant::RuleMatchHelper& helper = {}) {
  ferrox::testing::CoRunner run;
  return run.Run(rule.Match(m, helper));
}

// A record edited by `edit`, starting from a TCP connection to nothing in particular.
using Edit = std::function<void(constant::Metadata&)>;
inline constant::Metadata Record(const Edit& edit) {
  constant::Metadata m;
  if (edit) edit(m);
  return m;
}

}  // namespace ferrox::rules::testing
