// AND, OR, NOT and SUB-RULE: rules over parenthesised rule lines, which the parser it is handed
// parses (so logic rules nest to any depth). SUB-RULE routes a connection whose condition matches
// by a named sub-rule list instead of by the remaining main rules.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "rules/payload.hpp"

namespace ferrox::rules {

class Logic final : public constant::Rule {
 public:
  // Any number of sub-rules, none included.
  static Result<constant::RulePtr> NewAND(std::string_view payload, std::string adapter, const ParseRuleFunc& parse);
  static Result<constant::RulePtr> NewOR(std::string_view payload, std::string adapter, const ParseRuleFunc& parse);
  // Exactly one sub-rule, else "not rule must contain one rule".
  static Result<constant::RulePtr> NewNOT(std::string_view payload, std::string adapter, const ParseRuleFunc& parse);
  // The payload is one rule line: it is wrapped in parentheses and must give exactly one rule,
  // else "Sub-Rule rule must contain one rule". `adapter` names the sub-rule list. The rule keeps
  // only a weak reference to the lists: lists hold SUB-RULE rules of their own, and a strong one
  // would make a cycle; whoever installs the rules (the tunnel) keeps the lists alive with them.
  static Result<constant::RulePtr> NewSubRule(std::string_view payload, std::string adapter, const SubRulesPtr& sub_rules,
                                         const ParseRuleFunc& parse);

  Logic(std::string payload, std::string adapter, constant::RuleType type, std::vector<constant::RulePtr> rules,
        std::weak_ptr<const SubRuleMap> sub_rules);

  std::string Adapter() const override { return adapter_; }
  Task<constant::RuleMatch> Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) override;
  // AND and OR read "((Type,payload) && (Type,payload))" (|| for OR), NOT "(!(Type,payload))",
  // with the sub-rules' type names and payloads (nested logic rules in this form too). SUB-RULE
  // keeps the payload as written.
  std::string Payload() const override;
  // The sub-rules' provider names in order (for SUB-RULE only its condition's).
  std::vector<std::string> ProviderNames() const override;
  constant::RuleType RuleType() const override { return type_; }

  const std::vector<constant::RulePtr>& Rules() const { return rules_; }

 private:
  Task<constant::RuleMatch> MatchSubRules(constant::Metadata& metadata, const constant::RuleMatchHelper& helper);

  std::string adapter_;
  constant::RuleType type_;
  std::vector<constant::RulePtr> rules_;
  std::weak_ptr<const SubRuleMap> sub_rules_;
  mutable std::string payload_;
  mutable std::once_flag payload_once_;
};

}  // namespace ferrox::rules
