// MATCH: the catch-all, written last in a rule list. (C++ does not allow a class named like its
// member function Match, hence MatchAll.)
#pragma once

#include <string>

#include "rules/base.hpp"

namespace ferrox::rules {

class MatchAll final : public Base {
 public:
  explicit MatchAll(std::string adapter) : adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  Task<RuleMatch> Match(Metadata&, const RuleMatchHelper&) override { co_return RuleMatch{true, adapter_}; }
  std::string Payload() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::kMatch; }

 private:
  std::string adapter_;
};

}  // namespace ferrox::rules
