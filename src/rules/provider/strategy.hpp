// The content of a rule provider, chosen by its behaviour: a domain set (domain), an IP range
// set (ipcidr) or a list of parsed rule lines (classical). A strategy is filled once (Reset,
// Insert per entry, FinishInsert, or FromVrz for the binary form) and only read afterwards; every
// load builds a fresh one, so matching never sees a strategy change under it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/task.hpp"
#include "component/cidr/ipcidr_set.hpp"
#include "component/trie/domain.hpp"
#include "component/trie/domain_set.hpp"
#include "constant/metadata.hpp"
#include "constant/provider/interface.hpp"
#include "constant/rule.hpp"
#include "rules/payload.hpp"

namespace ferrox::rules::provider {

using constant::provider::RuleBehavior;
using component::trie::ByteReader;

class RuleStrategy {
 public:
  virtual ~RuleStrategy() = default;
  virtual RuleBehavior Behavior() const = 0;
  virtual int Count() const = 0;
  virtual void FinishInsert() = 0;
  // Adds one entry; a refused entry is logged as a warning and skipped.
  virtual void Insert(std::string_view line) = 0;
  virtual Task<bool> Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const = 0;
  virtual void Reset() = 0;
  // Whether FromVrz is offered (the binary form exists for domain and ipcidr only).
  virtual bool HasVrz() const { return false; }
  // Reads the payload of the binary form from `reader` and keeps `count` as the entry count.
  virtual Error FromVrz(const ByteReader& reader, int64_t count) { return Error::New("invalid format"); }
  // Matching without a connection record (see RuleProvider::MatchDomain).
  virtual bool MatchDomain(std::string_view) const { return false; }
  virtual bool MatchIp(const common::net::IPAddr&) const { return false; }
};
using RuleStrategyPtr = std::shared_ptr<RuleStrategy>;

class DomainStrategy final : public RuleStrategy {
 public:
  DomainStrategy() { Reset(); }
  RuleBehavior Behavior() const override { return RuleBehavior::kDomain; }
  int Count() const override { return static_cast<int>(count_); }
  void FinishInsert() override;
  void Insert(std::string_view line) override;
  Task<bool> Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  void Reset() override;
  bool HasVrz() const override { return true; }
  Error FromVrz(const ByteReader& reader, int64_t count) override;
  bool MatchDomain(std::string_view host) const override { return set_ && set_->Has(host); }

 private:
  int64_t count_ = 0;
  // The patterns the set is built from, as a domain trie would list them; a set is built from a
  // sorted list directly, so a load needs no trie (its per-label nodes cost many times the set).
  std::vector<std::string> patterns_;
  bool filling_ = false;
  std::unique_ptr<component::trie::DomainSet> set_;
};

class IpCidrStrategy final : public RuleStrategy {
 public:
  IpCidrStrategy() { Reset(); }
  RuleBehavior Behavior() const override { return RuleBehavior::kIPCIDR; }
  int Count() const override { return static_cast<int>(count_); }
  void FinishInsert() override;
  void Insert(std::string_view line) override;
  Task<bool> Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  void Reset() override;
  bool HasVrz() const override { return true; }
  Error FromVrz(const ByteReader& reader, int64_t count) override;
  // The range set (the TUN listener excludes these ranges from its routes).
  const component::cidr::IpCidrSetPtr& ToIpCidr() const { return set_; }
  bool MatchIp(const common::net::IPAddr& ip) const override { return set_ && set_->IsContain(ip); }

 private:
  int64_t count_ = 0;
  component::cidr::IpCidrSetPtr set_;
};

class ClassicalStrategy final : public RuleStrategy {
 public:
  explicit ClassicalStrategy(ParseRuleFunc parse) : parse_(std::move(parse)) {}
  RuleBehavior Behavior() const override { return RuleBehavior::kClassical; }
  int Count() const override { return static_cast<int>(count_); }
  void FinishInsert() override {}
  void Insert(std::string_view line) override;
  Task<bool> Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  void Reset() override {
    rules_.clear();
    count_ = 0;
  }

 private:
  std::vector<constant::RulePtr> rules_;
  int64_t count_ = 0;
  ParseRuleFunc parse_;
};

// A fresh, empty strategy for `behavior` (`parse` is used by the classical one).
RuleStrategyPtr NewStrategy(RuleBehavior behavior, const ParseRuleFunc& parse);

}  // namespace ferrox::rules::provider
