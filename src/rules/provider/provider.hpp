// Rule providers: named sets of rule entries that RULE-SET rules refer to. A file or http
// provider keeps its content current through a resource fetcher and swaps in a whole new strategy
// on every change; an inline provider holds the entries given in the configuration.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "common/atomic/slot.hpp"
#include "common/yaml/value.hpp"
#include "component/resource/fetcher.hpp"
#include "constant/provider/interface.hpp"
#include "rules/payload.hpp"
#include "rules/provider/strategy.hpp"

namespace ferrox::rules::provider {

using constant::provider::RuleFormat;
using StrategyPtr = std::shared_ptr<const RuleStrategy>;

class RuleSetProvider final : public constant::provider::RuleProvider,
                              public std::enable_shared_from_this<RuleSetProvider> {
 public:
  struct Private {};
  RuleSetProvider(Private, RuleBehavior behavior, RuleFormat format, const ParseRuleFunc& parse);
  // Stops the fetcher.
  ~RuleSetProvider() override;

  Task<Error> Initial() override;
  std::string Name() const override { return fetcher_->Name(); }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::kRule; }
  Task<Error> Update() override;
  constant::provider::VehicleType VehicleType() const override { return fetcher_->VehicleType(); }
  RuleBehavior Behavior() const override { return behavior_; }
  int Count() const override;
  Task<bool> Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) override;
  const void* Strategy() const override { return strategy_.Load().get(); }
  // A download may swap the content at any time, so each question takes the current one.
  bool MatchDomain(std::string_view host) const override {
    auto s = strategy_.Load();
    return s && s->MatchDomain(host);
  }
  bool MatchIp(const common::net::IPAddr& ip) const override {
    auto s = strategy_.Load();
    return s && s->MatchIp(ip);
  }

  RuleFormat Format() const { return format_; }
  Time UpdatedAt() const { return fetcher_->UpdatedAt(); }
  std::string VehiclePath() const { return fetcher_->Vehicle()->Path(); }
  // Content pushed in from outside, through the same parser and strategy swap as a download.
  Task<Error> SideUpdate(std::vector<uint8_t> bytes) override;
  std::optional<constant::provider::LocalCopy> Local() const override {
    return constant::provider::LocalCopy{Count(), VehiclePath(), UpdatedAt()};
  }
  Result<std::string> MarshalJSON() const override;
  void Close() { fetcher_->Close(); }

 private:
  friend std::shared_ptr<RuleSetProvider> NewRuleSetProvider(std::string, RuleBehavior, RuleFormat, Duration,
                                                             constant::provider::VehiclePtr, ParseRuleFunc,
                                                             std::vector<std::string>);
  const RuleBehavior behavior_;
  const RuleFormat format_;
  const ParseRuleFunc parse_;
  common::atomic::Slot<const RuleStrategy> strategy_;  // replaced whole while matches read it
  std::unique_ptr<component::resource::Fetcher<StrategyPtr>> fetcher_;
};

class InlineProvider final : public constant::provider::RuleProvider {
 public:
  InlineProvider(std::string name, RuleBehavior behavior, std::vector<std::string> payload,
                 const ParseRuleFunc& parse);

  Task<Error> Initial() override { co_return Error(); }
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::kRule; }
  // Only moves the update time: the content never changes.
  Task<Error> Update() override;
  constant::provider::VehicleType VehicleType() const override { return constant::provider::VehicleType::kInline; }
  RuleBehavior Behavior() const override { return behavior_; }
  int Count() const override { return strategy_->Count(); }
  Task<bool> Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) override {
    return strategy_->Match(metadata, helper);
  }
  const void* Strategy() const override { return strategy_.get(); }
  bool MatchDomain(std::string_view host) const override { return strategy_->MatchDomain(host); }
  bool MatchIp(const common::net::IPAddr& ip) const override { return strategy_->MatchIp(ip); }
  Result<std::string> MarshalJSON() const override;

 private:
  const std::string name_;
  const RuleBehavior behavior_;
  const std::vector<std::string> payload_;
  StrategyPtr strategy_;
  std::atomic<int64_t> updated_at_ns_;
};

std::shared_ptr<RuleSetProvider> NewRuleSetProvider(std::string name, RuleBehavior behavior, RuleFormat format,
                                                    Duration interval, constant::provider::VehiclePtr vehicle,
                                                    ParseRuleFunc parse, std::vector<std::string> payload);
std::shared_ptr<InlineProvider> NewInlineProvider(std::string name, RuleBehavior behavior,
                                                  std::vector<std::string> payload, const ParseRuleFunc& parse);

// Builds a provider from its configuration map (keys type, behavior, path, url, proxy, format,
// interval, size-limit, payload, header). Errors: the decoder's, "unsupported behavior type: %s",
// "unsupported format type: %s", the safe-path error, "unsupported vehicle type: %s".
Result<constant::provider::RuleProviderPtr> ParseRuleProvider(const std::string& name,
                                                              const common::yaml::Value& mapping,
                                                              const ParseRuleFunc& parse);

// A fresh strategy for `behavior` filled from `body` (the fetcher's parser).
Result<StrategyPtr> ParseStrategy(std::span<const uint8_t> body, RuleBehavior behavior, RuleFormat format,
                                  const ParseRuleFunc& parse);

}  // namespace ferrox::rules::provider
