/*
 * Builds and evaluates rules made of other rules. The New functions end in ParsePayload, which
 * cuts the payload into parenthesised groups and hands each one to the caller's parser, so a
 * nested group may itself be a logic rule and come back here. Match then combines the answers of
 * those rules by type; for SUB-RULE it goes on to MatchSubRules, where the adapter is the name of
 * a list to look up and not the answer. For AND, OR and NOT, Payload replaces the configured text
 * on first use by one rebuilt from the nested rules.
 */
#include "rules/logic.hpp"

#include <algorithm>

namespace ferrox::rules {

using constant::RulePtr;
using constant::RuleType;

namespace {

struct Range {
  size_t start;
  size_t end;
};

// The byte positions of every matching pair of parentheses, sorted by the opening one.
Result<std::vector<Range>> Format(std::string_view payload) {
  // Opening positions still unmatched, innermost last. A pair is recorded when its closing
  // parenthesis is met, so inner pairs come before outer ones: "((A)(B))" gives 1-3, 4-6, 0-7, and
  // the sort turns that into 0-7, 1-3, 4-6, the order ParsePayload relies on.
  std::vector<size_t> stack;
  std::vector<Range> ranges;
  for (size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '(') {
      stack.push_back(i);
    } else if (payload[i] == ')') {
      if (stack.empty()) return Error::New("missing '('");
      ranges.push_back({stack.back(), i});
      stack.pop_back();
    }
  }
  if (!stack.empty()) return Error::New("format error is missing )");
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
  return ranges;
}

// A nested line has no target, so the parser gets an empty one. It gets no sub-rule lists either,
// and without them a SUB-RULE could not match anything.
Result<RulePtr> PayloadToRule(std::string_view line, const ParseRuleFunc& parse) {
  RulePayload p = ParseRulePayload(line, false);
  if (p.keyword.empty()) return Error::Format("[{}] format is error", line);
  if (p.keyword == "MATCH" || p.keyword == "SUB-RULE") {
    return Error::Format("unsupported rule type [{}] on logic rule", p.keyword);
  }
  return parse(p.keyword, p.payload, "", p.params, nullptr);
}

// The top-level groups of the payload, each parsed as one rule line. The outer pair around the
// whole payload is optional: "(A)(B)" and "((A)(B))" give the same two rules.
Result<std::vector<RulePtr>> ParsePayload(std::string_view payload, const ParseRuleFunc& parse) {
  if (payload.empty() || payload.front() != '(' || payload.back() != ')') {
    return Error::New("payload format error");
  }
  const auto ranges = TRY(Format(payload));
  std::vector<RulePtr> rules;
  const Range* taken = nullptr;
  for (const Range& r : ranges) {
    // The pair that spans the whole payload is a wrapper and is not parsed itself: "((A))" gives
    // one rule, "(A)" none. Text between groups, such as a comma, is not looked at.
    if (r.start == 0 && r.end == payload.size() - 1) continue;
    // Sorted by opening position, so only the last group taken can contain this one.
    if (taken != nullptr && r.start > taken->start && r.end < taken->end) continue;
    taken = &r;
    rules.push_back(TRY(PayloadToRule(payload.substr(r.start + 1, r.end - r.start - 1), parse)));
  }
  return rules;
}

Result<RulePtr> NewLogic(std::string_view payload, std::string adapter, RuleType type, const ParseRuleFunc& parse) {
  auto rules = TRY(ParsePayload(payload, parse));
  // Match reads just the first rule of a NOT, so the count has to be settled here.
  if (type == RuleType::kNOT && rules.size() != 1) return Error::New("not rule must contain one rule");
  return RulePtr(std::make_shared<Logic>(std::string(payload), std::move(adapter), type, std::move(rules),
                                         std::weak_ptr<const SubRuleMap>()));
}

}  // namespace

Result<RulePtr> Logic::NewAND(std::string_view payload, std::string adapter, const ParseRuleFunc& parse) {
  return NewLogic(payload, std::move(adapter), RuleType::kAND, parse);
}

Result<RulePtr> Logic::NewOR(std::string_view payload, std::string adapter, const ParseRuleFunc& parse) {
  return NewLogic(payload, std::move(adapter), RuleType::kOR, parse);
}

Result<RulePtr> Logic::NewNOT(std::string_view payload, std::string adapter, const ParseRuleFunc& parse) {
  return NewLogic(payload, std::move(adapter), RuleType::kNOT, parse);
}

Result<RulePtr> Logic::NewSubRule(std::string_view payload, std::string adapter, const SubRulesPtr& sub_rules,
                                  const ParseRuleFunc& parse) {
  // Without the added pair, a payload that is a single group, "(A)", would itself be taken for the
  // wrapper and give no rule; as "((A))" it gives one. The rule stores the payload without the
  // added pair.
  auto rules = TRY(ParsePayload(fmt::format("({})", payload), parse));
  if (rules.size() != 1) return Error::New("Sub-Rule rule must contain one rule");
  return RulePtr(std::make_shared<Logic>(std::string(payload), std::move(adapter), RuleType::kSubRules,
                                         std::move(rules), sub_rules));
}

// Does not check the number of rules: for NOT and SUB-RULE, Match takes rules_.front(), so `rules`
// must not be empty there.
Logic::Logic(std::string payload, std::string adapter, constant::RuleType type, std::vector<constant::RulePtr> rules,
             std::weak_ptr<const SubRuleMap> sub_rules)
    : adapter_(std::move(adapter)),
      type_(type),
      rules_(std::move(rules)),
      sub_rules_(std::move(sub_rules)),
      payload_(std::move(payload)) {}

// Asks the nested rules one at a time, in order, and stops at the first that settles the answer.
// An AND without rules matches, an OR without rules does not.
Task<constant::RuleMatch> Logic::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) {
  switch (type_) {
    case RuleType::kAND:
      for (const RulePtr& rule : rules_) {
        if (!(co_await rule->Match(metadata, helper)).matched) co_return constant::RuleMatch{};
      }
      co_return constant::RuleMatch{true, adapter_};
    case RuleType::kOR:
      for (const RulePtr& rule : rules_) {
        if ((co_await rule->Match(metadata, helper)).matched) co_return constant::RuleMatch{true, adapter_};
      }
      co_return constant::RuleMatch{};
    case RuleType::kNOT:
      if ((co_await rules_.front()->Match(metadata, helper)).matched) co_return constant::RuleMatch{};
      co_return constant::RuleMatch{true, adapter_};
    default:
      if (!(co_await rules_.front()->Match(metadata, helper)).matched) co_return constant::RuleMatch{};
      co_return co_await MatchSubRules(metadata, helper);
  }
}

Task<constant::RuleMatch> Logic::MatchSubRules(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) {
  // The strong reference is held until the coroutine ends, so the rules stay alive across each
  // co_await. Lists that are gone, or that have no entry of this name, count as no match.
  const SubRulesPtr lists = sub_rules_.lock();
  if (!lists) co_return constant::RuleMatch{};
  const auto it = lists->find(adapter_);
  if (it == lists->end()) co_return constant::RuleMatch{};
  for (const RulePtr& rule : it->second) {
    constant::RuleMatch m = co_await rule->Match(metadata, helper);
    // Returned unchanged, so the answer carries what the list's own rule gave, not the list's
    // name.
    if (m.matched) co_return m;
  }
  co_return constant::RuleMatch{};
}

std::string Logic::Payload() const {
  // A const method that rewrites payload_: call_once makes concurrent first callers wait for a
  // single rewrite, after which the text no longer changes.
  std::call_once(payload_once_, [this] {
    auto piece = [](const RulePtr& r) { return fmt::format("({},{})", constant::String(r->RuleType()), r->Payload()); };
    if (type_ == RuleType::kAND || type_ == RuleType::kOR) {
      // No rules give "()", a single one gives "((Type,payload))" without an operator.
      std::string joined;
      for (size_t i = 0; i < rules_.size(); ++i) {
        if (i > 0) joined += type_ == RuleType::kAND ? " && " : " || ";
        joined += piece(rules_[i]);
      }
      payload_ = fmt::format("({})", joined);
    } else if (type_ == RuleType::kNOT) {
      payload_ = fmt::format("(!{})", piece(rules_.front()));
    }
  });
  return payload_;
}

std::vector<std::string> Logic::ProviderNames() const {
  std::vector<std::string> names;
  for (const RulePtr& rule : rules_) {
    // The returned vector lives until the loop ends, so its strings can be moved out. Repeated
    // names are kept.
    for (std::string& n : rule->ProviderNames()) names.push_back(std::move(n));
  }
  return names;
}

}  // namespace ferrox::rules
