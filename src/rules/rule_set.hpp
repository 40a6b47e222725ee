// RULE-SET: the connection matches the content of a named rule provider. The provider is looked up
// at every match in the provider registry (the engine's tunnel), so a provider that a later
// configuration dropped simply stops matching.
#pragma once

#include <string>
#include <vector>

#include "constant/rule.hpp"

namespace ferrox::constant::provider {
class Tunnel;
}

namespace ferrox::rules {

// The registry of rule providers: RULE-SET rules read providers from it at every match, and
// providers notify its rule-update callbacks after a content change. nullptr: none, every RULE-SET
// rule misses. The engine installs its tunnel once at start (hub/wiring.cpp, which also checks
// that it did); the registry must outlive every match and update that may still read it.
void SetProviderRegistry(constant::provider::Tunnel* registry);
constant::provider::Tunnel* ProviderRegistry();

class RuleSet final : public constant::Rule {
 public:
  // `is_src` matches the provider on the source side: source and destination fields are
  // exchanged while the provider matches, and no resolution is offered; `no_resolve` offers none.
  RuleSet(std::string provider, std::string adapter, bool is_src, bool no_resolve)
      : provider_(std::move(provider)), adapter_(std::move(adapter)), is_src_(is_src), no_resolve_(no_resolve) {}

  std::string Adapter() const override { return adapter_; }
  Task<constant::RuleMatch> Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) override;
  std::string Payload() const override { return provider_; }
  std::vector<std::string> ProviderNames() const override { return {provider_}; }
  constant::RuleType RuleType() const override { return constant::RuleType::kRuleSet; }

 private:
  std::string provider_;
  std::string adapter_;
  bool is_src_;
  bool no_resolve_;
};

}  // namespace ferrox::rules
