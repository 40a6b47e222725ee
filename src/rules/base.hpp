// What every simple rule shares. Rules are immutable once built and shared by every connection
// task; Match only reads the rule and writes the calling task's own record.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "constant/metadata.hpp"
#include "constant/rule.hpp"

namespace ferrox::rules {

using constant::Metadata;
using constant::RuleMatch;
using constant::RuleMatchHelper;
using constant::RulePtr;

// A payload the rule cannot use ("payloadRule error"); range and prefix errors wrap it.
const Error& ErrPayloadRule();

// A simple rule refers to no rule provider.
class Base : public constant::Rule {
 public:
  std::vector<std::string> ProviderNames() const override { return {}; }

 protected:
  // The target on a match. On a miss the name means nothing to callers, so none is copied.
  static RuleMatch Answer(bool matched, const std::string& adapter) {
    if (!matched) return {};
    return {true, adapter};
  }
};

}  // namespace ferrox::rules
