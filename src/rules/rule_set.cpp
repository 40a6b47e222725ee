/*
 * Keeps the process-wide provider registry pointer and answers a RULE-SET rule by passing the
 * connection to the named provider. The release store and acquire load make whatever was written
 * to the registry before installation visible to a match that sees the pointer.
 */
#include "rules/rule_set.hpp"

#include <atomic>

#include "constant/provider/interface.hpp"

namespace ferrox::rules {
namespace {

std::atomic<constant::provider::Tunnel*> g_registry{nullptr};

// Puts the swapped fields back however the provider's match ends.
struct SwapBack {
  constant::Metadata* metadata;
  ~SwapBack() {
    if (metadata) metadata->SwapSrcDst();
  }
};

}  // namespace

void SetProviderRegistry(constant::provider::Tunnel* registry) { g_registry.store(registry, std::memory_order_release); }

constant::provider::Tunnel* ProviderRegistry() { return g_registry.load(std::memory_order_acquire); }

Task<constant::RuleMatch> RuleSet::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) {
  const constant::provider::Tunnel* registry = ProviderRegistry();
  if (registry == nullptr) co_return constant::RuleMatch{};
  const constant::provider::RuleProviderPtr provider = registry->FindRuleProvider(provider_);
  if (!provider) co_return constant::RuleMatch{};

  // The callbacks pass on as they are unless resolution must be withheld (copying them costs).
  const constant::RuleMatchHelper* pass = &helper;
  constant::RuleMatchHelper without_resolve;
  // Only FindProcess is copied, so ResolveIP stays empty and the provider cannot call it.
  if (helper.ResolveIP && (is_src_ || no_resolve_)) {
    without_resolve.FindProcess = helper.FindProcess;
    pass = &without_resolve;
  }
  if (is_src_) metadata.SwapSrcDst();
  // The destructor undoes the swap even if the awaited match throws; with a null pointer it does
  // nothing.
  SwapBack guard{is_src_ ? &metadata : nullptr};
  const bool matched = co_await provider->Match(metadata, *pass);
  if (!matched) co_return constant::RuleMatch{};
  co_return constant::RuleMatch{true, adapter_};
}

}  // namespace ferrox::rules
