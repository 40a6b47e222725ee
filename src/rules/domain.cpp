/*
 * Compares the connection's host with one stored payload per rule and passes the outcome to
 * Answer, which adds the target only on a hit. None of these tests suspends or keeps state between
 * calls.
 */
#include "rules/domain.hpp"

#include "component/wildcard/wildcard.hpp"

namespace ferrox::rules {

Task<RuleMatch> Domain::Match(Metadata& metadata, const RuleMatchHelper&) {
  co_return Answer(metadata.RuleHost() == domain_, adapter_);
}

bool DomainSuffix::Test(std::string_view host, std::string_view suffix) {
  if (host.size() == suffix.size()) return host == suffix;
  return host.size() > suffix.size() && host.ends_with(suffix) && host[host.size() - suffix.size() - 1] == '.';
}

Task<RuleMatch> DomainSuffix::Match(Metadata& metadata, const RuleMatchHelper&) {
  co_return Answer(Test(metadata.RuleHost(), suffix_), adapter_);
}

Task<RuleMatch> DomainKeyword::Match(Metadata& metadata, const RuleMatchHelper&) {
  co_return Answer(metadata.RuleHost().find(keyword_) != std::string::npos, adapter_);
}

Result<RulePtr> DomainRegex::New(std::string_view regex, std::string adapter) {
  auto re = TRY(Regexp::CompileCaseless(regex));
  return RulePtr(std::make_shared<DomainRegex>(std::move(re), std::move(adapter)));
}

Task<RuleMatch> DomainRegex::Match(Metadata& metadata, const RuleMatchHelper&) {
  co_return Answer(regex_->MatchString(metadata.RuleHost()), adapter_);
}

Task<RuleMatch> DomainWildcard::Match(Metadata& metadata, const RuleMatchHelper&) {
  co_return Answer(component::wildcard::Match(pattern_, metadata.Host), adapter_);
}

}  // namespace ferrox::rules
