// The wrapper the configuration puts around every top-level rule: hit and miss counters with the
// time of the last hit and miss, and a switch the REST controller turns the rule off and on with.
// All state is atomic, so one wrapper serves every connection task and the controller without a
// lock; a count and its time are two separate stores, so a reader may briefly see a new count
// with the previous time.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "constant/rule.hpp"

namespace ferrox::rules {

// An instant kept as nanoseconds since the Unix epoch in one atomic word; zero reads as the epoch.
class AtomicTime {
 public:
  void Store(const Time& t) { ns_.store(t.UnixNano(), std::memory_order_relaxed); }
  // The instant in the machine's local zone.
  Time Load() const { return Time::FromUnixNano(ns_.load(std::memory_order_relaxed)).Local(); }
  // RFC 3339 with up to nine fraction digits, trailing zeros dropped.
  std::string MarshalText() const { return Load().Format3339Nano(); }
  // Strict RFC 3339 only; on error nothing is stored.
  Error UnmarshalText(std::string_view text);

 private:
  std::atomic<int64_t> ns_{0};
};

class RuleWrapper final : public constant::RuleWrapper {
 public:
  explicit RuleWrapper(constant::RulePtr rule) : rule_(std::move(rule)) {}

  // Disabled: no match, an empty target, nothing evaluated or counted. Otherwise the wrapped
  // rule's answer, counted as a hit or a miss.
  Task<constant::RuleMatch> Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) override;
  void Hit();
  void Miss();

  std::string Adapter() const override { return rule_->Adapter(); }
  std::string Payload() const override { return rule_->Payload(); }
  std::vector<std::string> ProviderNames() const override { return rule_->ProviderNames(); }
  constant::RuleType RuleType() const override { return rule_->RuleType(); }

  Time HitAt() const override { return hit_at_.Load(); }
  uint64_t HitCount() const override { return hit_count_.load(std::memory_order_relaxed); }
  bool IsDisabled() const override { return disabled_.load(std::memory_order_relaxed); }
  Time MissAt() const override { return miss_at_.Load(); }
  uint64_t MissCount() const override { return miss_count_.load(std::memory_order_relaxed); }
  // Takes effect for the next evaluation in any task.
  void SetDisabled(bool disabled) override { disabled_.store(disabled, std::memory_order_relaxed); }
  constant::RulePtr Unwrap() const override { return rule_; }

 private:
  const constant::RulePtr rule_;
  std::atomic<bool> disabled_{false};
  std::atomic<uint64_t> hit_count_{0};
  AtomicTime hit_at_;
  std::atomic<uint64_t> miss_count_{0};
  AtomicTime miss_at_;
};

}  // namespace ferrox::rules
