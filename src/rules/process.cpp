/*
 * Compares the name or path of the program behind a connection with a pattern, by equality,
 * regular expression or wildcard, ignoring case in all three. New compiles what can fail, the
 * constructor prepares the wildcard text, and Match has the owner looked up before Test compares.
 */
#include "rules/process.hpp"

#include "common/structure/fold.hpp"
#include "component/trie/unicode.hpp"
#include "component/wildcard/wildcard.hpp"

namespace ferrox::rules {

using constant::RuleType;

Result<RulePtr> Process::New(std::string_view pattern, std::string adapter, constant::RuleType type) {
  RegexpPtr regex;
  // Other types leave `regex` null, so Test may use it for the two regex types alone.
  if (type == RuleType::kProcessNameRegex || type == RuleType::kProcessPathRegex) {
    regex = TRY(Regexp::CompileCaseless(pattern));
  }
  return RulePtr(std::make_shared<Process>(std::string(pattern), std::move(adapter), type, std::move(regex)));
}

Process::Process(std::string pattern, std::string adapter, constant::RuleType type, RegexpPtr regex)
    : pattern_(std::move(pattern)), adapter_(std::move(adapter)), type_(type), regex_(std::move(regex)) {
  if (type_ == RuleType::kProcessNameWildcard || type_ == RuleType::kProcessPathWildcard) {
    lower_pattern_ = component::trie::detail::ToLower(pattern_);
  }
}

// The wildcard forms fall to the default case; both sides are lower-cased there, the pattern just
// once in the constructor.
bool Process::Test(const std::string& field) const {
  switch (type_) {
    case RuleType::kProcessName:
    case RuleType::kProcessPath:
      return common::structure::EqualFold(field, pattern_);
    case RuleType::kProcessNameRegex:
    case RuleType::kProcessPathRegex:
      return regex_->MatchString(field);
    default:
      return component::wildcard::Match(lower_pattern_, component::trie::detail::ToLower(field));
  }
}

Task<RuleMatch> Process::Match(Metadata& metadata, const RuleMatchHelper& helper) {
  // The lookup may be unset, and is then skipped. It has to finish before the fields below are
  // read.
  if (helper.FindProcess) co_await helper.FindProcess();
  const bool by_name = type_ == RuleType::kProcessName || type_ == RuleType::kProcessNameRegex ||
                       type_ == RuleType::kProcessNameWildcard;
  co_return Answer(Test(by_name ? metadata.Process : metadata.ProcessPath), adapter_);
}

}  // namespace ferrox::rules
