// Rules on the program that owns the connection's source socket: PROCESS-NAME and PROCESS-PATH
// with their -REGEX and -WILDCARD forms. Each evaluation first asks the helper to look the owner
// up (the tunnel does that at most once per connection); when no owner is found the fields stay
// empty and the rules compare against the empty text.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "rules/base.hpp"
#include "rules/regexp.hpp"

namespace ferrox::rules {

class Process final : public Base {
 public:
  // `type` is one of kProcessName … kProcessPathWildcard. The -REGEX forms compile the pattern
  // ignoring case and fail with the engine's compile error.
  static Result<RulePtr> New(std::string_view pattern, std::string adapter, constant::RuleType type);

  Process(std::string pattern, std::string adapter, constant::RuleType type, RegexpPtr regex);
  std::string Adapter() const override { return adapter_; }
  Task<RuleMatch> Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return pattern_; }
  constant::RuleType RuleType() const override { return type_; }

 private:
  bool Test(const std::string& field) const;

  std::string pattern_;
  std::string adapter_;
  constant::RuleType type_;
  RegexpPtr regex_;            // the -REGEX forms
  std::string lower_pattern_;  // the -WILDCARD forms compare lower-cased texts
};

}  // namespace ferrox::rules
