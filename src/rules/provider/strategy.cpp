#include "rules/provider/strategy.hpp"

#include "log/log.hpp"

namespace ferrox::rules::provider {

void DomainStrategy::Reset() {
  trie_ = std::make_unique<component::trie::DomainTrie<>>();
  set_.reset();
  count_ = 0;
}

void DomainStrategy::Insert(std::string_view line) {
  if (line.find('/') != std::string_view::npos || !trie_ || trie_->Insert(line)) {
    log::Warnln("invalid domain:[{}]", line);
    return;
  }
  ++count_;
}

void DomainStrategy::FinishInsert() {
  if (trie_) set_ = trie_->NewDomainSet();
  trie_.reset();
}

Error DomainStrategy::FromVrz(const ByteReader& reader, int64_t count) {
  auto set = component::trie::ReadDomainSetBin(reader);
  if (!set) return set.error();
  set_ = std::move(set.value());
  trie_.reset();
  count_ = count;
  return {};
}

Task<bool> DomainStrategy::Match(constant::Metadata& metadata, const constant::RuleMatchHelper&) const {
  co_return Has(metadata.SniffHost.empty() ? metadata.Host : metadata.SniffHost);
}

void IpCidrStrategy::Reset() {
  set_ = std::make_shared<component::cidr::IpCidrSet>();
  count_ = 0;
}

void IpCidrStrategy::Insert(std::string_view line) {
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
  if (helper.ResolveIP) co_await helper.ResolveIP();
  co_return set_ && set_->IsContain(metadata.DstIP);
}

void ClassicalStrategy::Insert(std::string_view line) {
  RulePayload fields = ParseRulePayload(line, false);
  Result<constant::RulePtr> rule = [&]() -> Result<constant::RulePtr> {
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
  return nullptr;
}

}  // namespace ferrox::rules::provider
