// Splitting a rule line, and the parser's function type that logic rules and rule sets receive so
// that they can parse nested lines without depending on the keyword table.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "constant/rule.hpp"

namespace ferrox::rules {

// Named sub-rule lists, as the configuration's `sub-rules` section gives them.
using SubRuleMap = std::map<std::string, std::vector<constant::RulePtr>, std::less<>>;
using SubRulesPtr = std::shared_ptr<const SubRuleMap>;

// One line split into its fields.
struct RulePayload {
  std::string keyword;  // the first field, upper-cased
  std::string payload;
  std::string target;
  std::vector<std::string> params;
};

// Splits `line` at every "," and strips spaces (only the space character) around each field.
// The payload of AND, OR, NOT, SUB-RULE and the -REGEX keywords keeps its commas: the target is
// then the last field (with `need_target`) and such lines carry no parameters. MATCH takes its
// second field as the target. Never fails: an unusable line shows up as an empty payload or target.
RulePayload ParseRulePayload(std::string_view line, bool need_target);

// ParseRule's type: keyword (exact, upper case), payload, target, parameters and the sub-rule
// lists (may be null when the caller has none).
using ParseRuleFunc = std::function<Result<constant::RulePtr>(
    std::string_view keyword, std::string_view payload, std::string_view target,
    const std::vector<std::string>& params, const SubRulesPtr& sub_rules)>;

}  // namespace ferrox::rules
