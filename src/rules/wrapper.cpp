/*
 * Counts the answers of a wrapped rule, and parses the text form of a stored instant.
 */
#include "rules/wrapper.hpp"

#include "base/clock.hpp"

namespace ferrox::rules {

Error AtomicTime::UnmarshalText(std::string_view text) {
  auto t = Time::Parse3339(text);
  if (!t) return t.error();
  Store(*t);
  return {};
}

Task<constant::RuleMatch> RuleWrapper::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) {
  // The switch is read once, before the wait: a rule disabled while its match is running still has
  // that match counted.
  if (IsDisabled()) co_return constant::RuleMatch{};
  constant::RuleMatch m = co_await rule_->Match(metadata, helper);
  if (m.matched) {
    Hit();
  } else {
    Miss();
  }
  co_return m;
}

void RuleWrapper::Hit() {
  hit_count_.fetch_add(1, std::memory_order_relaxed);
  hit_at_.Store(GetClock().Now());
}

void RuleWrapper::Miss() {
  miss_count_.fetch_add(1, std::memory_order_relaxed);
  miss_at_.Store(GetClock().Now());
}

}  // namespace ferrox::rules
