/*
 * Turns entry lines or binary data into the matchers behind the three behaviours. Domain lines are
 * gathered as patterns and become a set only in FinishInsert, so they match nothing before that
 * call. IP ranges enter their set at once and are merged at the end, while classical lines become
 * rules that Match tries in order. The count covers accepted lines, or is the number passed in
 * with the binary form.
 */
#include "rules/provider/strategy.hpp"

#include "log/log.hpp"

namespace ferrox::rules::provider {

void DomainStrategy::Reset() {
  patterns_.clear();
  filling_ = true;
  set_.reset();
  count_ = 0;
}

void DomainStrategy::Insert(std::string_view line) {
  const auto [labels, ok] = component::trie::ValidAndSplitDomain(line);
  // Once FinishInsert or FromVrz has cleared filling_, further lines are refused here until Reset.
  if (line.find('/') != std::string_view::npos || !filling_ || !ok) {
    log::Warnln("invalid domain:[{}]", line);
    return;
  }
  std::string pattern;
  pattern.reserve(line.size() + 1);
  for (const std::string& label : labels) {
    // The address test matters for a leading empty label: ".example.com" leaves the pattern empty
    // after its first label, and the dot must still be added.
    if (!pattern.empty() || &label != &labels.front()) pattern += '.';
    pattern += label;
  }
  if (labels.front() == component::trie::kComplexWildcard) {
    // +.example.com is example.com itself plus the .example.com form (listed as +.example.com).
    if (labels.size() > 1) {
      // substr copies "example.com" before the full pattern is moved away. Two patterns are
      // stored, but count_ rises by one.
      patterns_.push_back(pattern.substr(2));
      patterns_.push_back(std::move(pattern));
    } else {
      patterns_.emplace_back();  // "+" alone: the bare form is the root, which no set lists
    }
  } else if (labels.front().empty()) {
    // ".example.com" becomes "+.example.com" alone, so the bare "example.com" is not added.
    patterns_.push_back("+" + pattern);
  } else {
    patterns_.push_back(std::move(pattern));
  }
  ++count_;
}

void DomainStrategy::FinishInsert() {
  // With no patterns set_ stays null, and MatchDomain answers false.
  if (filling_ && !patterns_.empty()) set_ = component::trie::DomainSet::FromPatterns(std::move(patterns_));
  patterns_ = {};
  filling_ = false;
}

Error DomainStrategy::FromVrz(const ByteReader& reader, int64_t count) {
  // Reads into a local first, so a failed read leaves the strategy as it was.
  auto set = component::trie::ReadDomainSetBin(reader);
  if (!set) return set.error();
  set_ = std::move(set.value());
  patterns_ = {};
  filling_ = false;
  count_ = count;
  return {};
}

Task<bool> DomainStrategy::Match(constant::Metadata& metadata, const constant::RuleMatchHelper&) const {
  co_return MatchDomain(metadata.RuleHost());
}

void IpCidrStrategy::Reset() {
  set_ = std::make_shared<component::cidr::IpCidrSet>();
  count_ = 0;
}

void IpCidrStrategy::Insert(std::string_view line) {
  // A true result is an error here, not success.
  if (set_->AddIpCidrForString(line)) {
    log::Warnln("invalid Ipcidr:[{}]", line);
    return;
  }
  ++count_;
}

void IpCidrStrategy::FinishInsert() { (void)set_->Merge(); }

Error IpCidrStrategy::FromVrz(const ByteReader& reader, int64_t count) {
  auto set = component::cidr::ReadIpCidrSet(reader);
  if (!set) return set.error();
  set_ = std::move(set.value());
  count_ = count;
  return {};
}

Task<bool> IpCidrStrategy::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const {
  // DstIP is read only after the await, so an address filled in by resolving is seen.
  if (helper.ResolveIP) co_await helper.ResolveIP();
  co_return set_ && set_->IsContain(metadata.DstIP);
}

void ClassicalStrategy::Insert(std::string_view line) {
  RulePayload fields = ParseRulePayload(line, false);
  Result<constant::RulePtr> rule = [&]() -> Result<constant::RulePtr> {
    // Refused before parse_ is called, so a rule set cannot refer to another one.
    if (fields.keyword == "MATCH" || fields.keyword == "RULE-SET" || fields.keyword == "SUB-RULE") {
      return Error::Format("unsupported rule type on classical rule-set: {}", fields.keyword);
    }
    return parse_(fields.keyword, fields.payload, "", fields.params, nullptr);
  }();
  if (!rule) {
    log::Warnln("parse classical rule [{}] error: {}", line, rule.error().Message());
    return;
  }
  rules_.push_back(std::move(rule.value()));
  ++count_;
}

Task<bool> ClassicalStrategy::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const {
  for (const auto& rule : rules_) {
    const constant::RuleMatch m = co_await rule->Match(metadata, helper);
    // The first hit ends the search, so later rules are not evaluated.
    if (m.matched) co_return true;
  }
  co_return false;
}

RuleStrategyPtr NewStrategy(RuleBehavior behavior, const ParseRuleFunc& parse) {
  switch (behavior) {
    case RuleBehavior::kDomain:
      return std::make_shared<DomainStrategy>();
    case RuleBehavior::kIPCIDR:
      return std::make_shared<IpCidrStrategy>();
    case RuleBehavior::kClassical:
      return std::make_shared<ClassicalStrategy>(parse);
  }
  // Reached only by a value outside the enum; ParseStrategy reports it as "invalid behavior".
  return nullptr;
}

}  // namespace ferrox::rules::provider
